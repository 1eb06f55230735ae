#### special_forms_subscribe_to_readable_aliases
from typing import (Optional, Union, List, Dict, Tuple, Set, FrozenSet, Callable, Literal, Type, Any, ClassVar,
                    Final, Annotated, Iterable, Iterator, Mapping, Sequence, Generator, DefaultDict, NoReturn)
print(Optional[int], Union[int, str], List[int], Dict[str, int], Tuple[int, ...], Set[str], FrozenSet[int])
print(Callable[[int, str], bool], Callable[..., int], Callable[[], None], Literal['a', 1], Type[int], Any)
print(ClassVar[int], Final[int], Annotated[int, 'x'], Union[int, None], Optional[Union[int, str]], Tuple[()])
print(Union[int], Union[int, int, str], Optional['Node'], List['Node'], Iterable[int], Mapping[str, List[int]])
print(List, Dict, Callable, Iterable, Optional, Union, Literal, Generator[int, None, None], DefaultDict[str, int])
print(Optional[int] == Union[None, int], hash(List[int]) == hash(List[int]), List[int].__origin__, List[int].__args__)
print(Union[int, str].__args__, Dict[str, int].__parameters__, NoReturn, int | str if False else 'skip')
class Node:
    pass
print(Optional[Node], List[Node], Union[Node, None, int])
try:
    List[int]()
except TypeError as e:
    print(e)
for bad in (lambda: Any(), lambda: isinstance(1, List[int]), lambda: isinstance(1, Any), lambda: Optional[int, str]):
    try:
        bad()
    except TypeError as e:
        print('TypeError', e)
print(isinstance([], List), isinstance({}, Dict), issubclass(list, List), isinstance(3, Iterable))
#### generics_and_protocols_as_bases
from typing import Generic, TypeVar, Protocol, List, Dict, Optional, runtime_checkable
T = TypeVar('T')
K = TypeVar('K')
V = TypeVar('V')
class Box(Generic[T]):
    def __init__(self, v: T) -> None:
        self.v = v
    def get(self) -> T:
        return self.v
class Pair(Generic[K, V]):
    pass
class IntBox(Box[int]):
    pass
@runtime_checkable
class Closable(Protocol):
    def close(self) -> None: ...
class Reader(Closable, Protocol[T]):
    def read(self) -> T: ...
class File(Closable):
    def close(self):
        return 'closed'
print(Box(3).get(), Box[int], Pair[str, int], Box[int](4).v, IntBox(5).v, IntBox.__mro__[1].__name__)
print(File().close(), Closable.__name__, Generic[T], Protocol[T], Box.__parameters__, Pair.__parameters__)
print([b for b in Box.__orig_bases__], T, T.__name__, TypeVar('U', bound=int).__bound__, Dict[K, V][str, int])
class MyList(List[int]):
    pass
m = MyList([1, 2])
print(m, isinstance(m, list), MyList.__mro__[1].__name__)
#### typing_helpers
import typing
from typing import NamedTuple, cast, get_origin, get_args, Optional, List, Callable, NewType, TypedDict, Dict, Any
UserId = NewType('UserId', int)
print(UserId(5), UserId.__name__, cast(int, 'x'), typing.TYPE_CHECKING)
print(get_origin(List[int]), get_args(Dict[str, int]), get_origin(Optional[int]), get_args(Optional[int]), get_origin(int))
print(get_args(Callable[[int], str]), get_args(Callable[..., str]))
class Movie(TypedDict):
    name: str
    year: int
m = Movie(name='Blade', year=1982)
print(m, type(m).__name__)
class P(NamedTuple):
    x: int
    y: int = 0
print(P(1), P(1, 2).y)
try:
    typing.Nope
except AttributeError as e:
    print(e)
print(typing.Pattern, typing.Match, typing.Pattern[str])
import re
print(isinstance(re.compile('a'), typing.Pattern), isinstance(re.match('a', 'a'), typing.Match))
