"""Iteration functions that the virtual machine runs as bytecode instead of native loops.

materialize(iterable) collects the items of any iterable into a new list; call_with_items calls a
builtin once the arguments it iterates are such lists, call_unpacked a callable once its *iterable
arguments are expanded; next_item is next() of an iterator whose step runs Python code; take and
build_unpacked collect the items of `a, b = iterable` and of [*iterable]; aiter and anext are the
builtins of the same names. enumerate_items and zip_items are what enumerate() and zip() return
over an iterator that runs Python code other than a generator's body, map_items and filter_items
what map() and filter() return over any iterator that runs Python code; any_all_items,
min_max_items and sum_items step such an iterable item by item, as a for loop over it does,
keeping only what the builtin keeps (a generator feeds these builtins from its own frame).
"""


def materialize(iterable):
    # The same list as [item for item in iterable], without a method lookup per item.
    items = []
    append = items.append
    for item in iterable:
        append(item)
    return items


def next_item(iterator, *default):
    # The loop takes one step (a generator waits for input there); an exhausted iterator's own
    # __next__ raises the StopIteration that carries a generator's return value.
    for item in iterator:
        return item
    if default:
        return default[0]
    return type(iterator).__next__(iterator)


def take(iterable, most):
    # The first `most` items (all of them when `most` is negative): unpacking asks one beyond its
    # targets, which is enough to tell there are too many.
    if most < 0:
        return materialize(iterable)
    items = []
    if most == 0:
        return items
    append = items.append
    for item in iterable:
        append(item)
        if len(items) == most:
            break
    return items


def build_unpacked(kind, starred, /, *values):
    # kind 0 builds a list, 1 a tuple, 2 a set; the values at the `starred` positions are expanded.
    items = []
    for at, value in enumerate(values):
        if at in starred:
            items += materialize(value)
        else:
            items.append(value)
    if kind == 1:
        return tuple(items)
    if kind == 2:
        return set(items)
    return items


def call_with_items(function, positions, /, *args, **kwargs):
    args = list(args)
    for at in positions:
        args[at] = materialize(args[at])
    return function(*args, **kwargs)


def call_unpacked(function, starred, /, *args, **kwargs):
    return function(*build_unpacked(0, starred, *args), **kwargs)


def enumerate_items(iterator, index):
    for item in iterator:
        yield (index, item)
        index += 1


def zip_items(*iterators):
    # Each step takes one item from every iterator in turn and ends at the first one exhausted
    # (the items already taken in that step are dropped).
    if len(iterators) == 1:
        for item in iterators[0]:
            yield (item,)
        return
    if len(iterators) == 2:
        first, second = iterators
        for a in first:
            for b in second:
                yield (a, b)
                break
            else:
                return
        return
    if not iterators:
        return
    while True:
        row = []
        for iterator in iterators:
            for item in iterator:
                row.append(item)
                break
            else:
                return
        yield tuple(row)


def map_items(function, *iterators):
    # map() over iterators that run Python code: the function called with one item of each, until
    # the first of them ends.
    if len(iterators) == 1:
        for item in iterators[0]:
            yield function(item)
        return
    for row in zip(*iterators):
        yield function(*row)


def filter_items(function, iterator):
    # filter() over an iterator that runs Python code: the items whose test is true (the item's
    # own truth when the function is None).
    if function is None:
        for item in iterator:
            if item:
                yield item
        return
    for item in iterator:
        if function(item):
            yield item


def any_all_items(iterable, want):
    # any() when `want` is True, all() when False: stops at the first item whose truth is `want`.
    if want:
        for item in iterable:
            if item:
                return True
        return False
    for item in iterable:
        if not item:
            return False
    return True


def min_max_items(iterable, greater, key, default, has_default):
    # min() or max() of one iterable: the first of the smallest (largest) items, each item compared
    # as `item < best` (`item > best`), or by their keys.
    iterator = iter(iterable)
    for best in iterator:
        break
    else:
        if has_default:
            return default
        raise ValueError(("max" if greater else "min") + "() iterable argument is empty")
    if key is None:
        if greater:
            for item in iterator:
                if item > best:
                    best = item
        else:
            for item in iterator:
                if item < best:
                    best = item
        return best
    best_key = key(best)
    if greater:
        for item in iterator:
            item_key = key(item)
            if item_key > best_key:
                best = item
                best_key = item_key
    else:
        for item in iterator:
            item_key = key(item)
            if item_key < best_key:
                best = item
                best_key = item_key
    return best


def sum_items(iterable, total, type=type, int=int):
    # sum() from an int start: ints are added as they come; from the first item of another type on,
    # the builtin adds the rest (floats are added with its compensation from there).
    iterator = iter(iterable)
    for item in iterator:
        if type(item) is int:
            total += item
        else:
            rest = materialize(iterator)
            rest.insert(0, item)
            return sum(rest, total)
    return total


def aiter(iterable):
    try:
        method = type(iterable).__aiter__
    except AttributeError:
        raise TypeError("'" + type(iterable).__name__ + "' object is not an async iterable") from None
    return method(iterable)


def anext(iterator, *default):
    if len(default) > 1:
        raise TypeError("anext expected at most 2 arguments, got " + str(len(default) + 1))
    try:
        method = type(iterator).__anext__
    except AttributeError:
        raise TypeError("'" + type(iterator).__name__ + "' object is not an async iterator") from None
    awaitable = method(iterator)
    if not default:
        return awaitable
    fallback = default[0]

    async def with_default():
        try:
            return await awaitable
        except StopAsyncIteration:
            return fallback

    return with_default()
