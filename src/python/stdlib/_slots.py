"""The descriptor that a class with __slots__ holds for each name it declares.

The value of a slot lives with the instance's other attributes, which an attribute lookup reads
before this descriptor; so the lookup asks the descriptor only for the class itself and for a slot
never bound. A direct call of __get__ reads the instance's value through that same lookup.
"""


class member_descriptor:
    def __init__(self, name, owner):
        self.__name__ = name
        self.__objclass__ = owner
        self._reading = False

    def __get__(self, instance, owner=None):
        if instance is None:
            return self
        if not self._reading:
            self._reading = True
            try:
                return object.__getattribute__(instance, self.__name__)
            except AttributeError:
                pass
            finally:
                self._reading = False
        raise AttributeError("'%s' object has no attribute '%s'" % (type(instance).__name__, self.__name__))

    def __repr__(self):
        return "<member '%s' of '%s' objects>" % (self.__name__, self.__objclass__.__name__)
