import gc

import corvalinth
import pytest
from compositions import module_types

HAVE_GC = 1 << 14
BASETYPE = 1 << 10
IMMUTABLETYPE = 1 << 8
DISALLOW_INSTANTIATION = 1 << 7

PUBLIC_NAMES = {
    "transaction",
    "CorvalinthError",
    "ConflictError",
    "WriteConflictError",
    "ReadConflictError",
    "PhantomConflictError",
    "DuplicateKeyError",
    "StateError",
    "SortedMap",
    "SortedSet",
    "HashMap",
    "HashSet",
    "Transaction",
    "Participant",
}

C = corvalinth
EXCEPTIONS = [
    ("CorvalinthError", (Exception,)),
    ("ConflictError", (C.CorvalinthError, RuntimeError)),
    ("WriteConflictError", (C.ConflictError,)),
    ("ReadConflictError", (C.ConflictError,)),
    ("PhantomConflictError", (C.ConflictError,)),
    ("DuplicateKeyError", (C.CorvalinthError, KeyError)),
    ("StateError", (C.CorvalinthError, RuntimeError)),
]

CONTAINERS = ["SortedMap", "SortedSet", "HashMap", "HashSet"]
# name: can be instantiated from Python (every type is immutable)
TYPES = {
    "SortedMap": True,
    "SortedSet": True,
    "HashMap": True,
    "HashSet": True,
    "Transaction": False,
    "Participant": False,
    "_Group": False,
    "_Cursor": False,
    "KeysView": False,
    "ValuesView": False,
    "ItemsView": False,
}


def test_module_identity():
    assert corvalinth.__doc__ == "Safer associative stores with DBMS-like transactions in Python."
    assert corvalinth.__version__ == "0.3.2"


def test_exactly_the_public_names():
    assert {n for n in dir(corvalinth) if not n.startswith("_")} == PUBLIC_NAMES
    for private in ("_Group", "_Cursor", "KeysView", "ValuesView", "ItemsView"):
        assert not hasattr(corvalinth, private)


@pytest.mark.parametrize(("name", "bases"), EXCEPTIONS)
def test_exception_classes(name, bases):
    cls = getattr(corvalinth, name)
    assert cls.__bases__ == bases
    assert cls.__module__ == "corvalinth"
    assert cls.__qualname__ == name
    assert cls.__doc__ is None


def test_the_module_keeps_its_eleven_types_and_seven_classes():
    referents = gc.get_referents(corvalinth)
    classes = [r for r in referents if isinstance(r, type)]
    assert len(classes) == len(TYPES) + len(EXCEPTIONS)
    assert set(module_types()) == set(TYPES)


@pytest.mark.parametrize("name", sorted(TYPES))
def test_types(name):
    instantiable = TYPES[name]
    cls = module_types()[name]
    assert cls.__module__ == "corvalinth"
    assert cls.__bases__ == (object,)
    assert cls.__flags__ & HAVE_GC
    assert not cls.__flags__ & BASETYPE
    assert cls.__flags__ & IMMUTABLETYPE
    assert bool(cls.__flags__ & DISALLOW_INSTANTIATION) != instantiable
    with pytest.raises(TypeError):
        type("Sub", (cls,), {})
    with pytest.raises(TypeError):
        cls.extra = None
    if not instantiable:
        with pytest.raises(TypeError, match="cannot create"):
            cls()


@pytest.mark.parametrize("name", CONTAINERS)
def test_containers_carry_a_transaction_method(name):
    method = getattr(corvalinth, name).__dict__["transaction"]
    assert method.__doc__ == "Open a transaction over this store alone."
    assert method.__objclass__ is getattr(corvalinth, name)


def test_module_transaction_function():
    assert corvalinth.transaction.__doc__.startswith("transaction(*stores)\n\n")


def test_imports_in_an_isolated_subinterpreter():
    # An interpreter with its own GIL refuses modules that do not declare support for it.
    interpreters = pytest.importorskip("concurrent.interpreters")
    interp = interpreters.create()
    try:
        interp.exec("import corvalinth\nassert corvalinth.__version__ == '0.3.2'")
    finally:
        interp.close()


def test_each_interpreter_gets_its_own_types_and_classes():
    interpreters = pytest.importorskip("concurrent.interpreters")
    probe = (
        "import corvalinth as c\n"
        "assert issubclass(c.ConflictError, RuntimeError) and issubclass(c.DuplicateKeyError, KeyError)\n"
        "ids.put(tuple(id(getattr(c, n)) for n in names))\n"
    )
    names = tuple(sorted(PUBLIC_NAMES - {"transaction"}))
    ids = interpreters.create_queue()
    first, second = interpreters.create(), interpreters.create()
    try:
        for interp in (first, second):
            interp.prepare_main(ids=ids, names=names)
            interp.exec(probe)
        seen = [ids.get(timeout=10), ids.get(timeout=10)]
    finally:
        first.close()
        second.close()
    ours = tuple(id(getattr(corvalinth, n)) for n in names)
    # All three module objects are alive while the ids are taken, so equal ids
    # would mean shared objects.
    for theirs in seen:
        assert not set(theirs) & set(ours)
    assert not set(seen[0]) & set(seen[1])
