import enum
import gc
import sys
import weakref

import corvalinth as c
import pytest

MAPS = [c.HashMap, c.SortedMap]
SETS = [c.HashSet, c.SortedSet]
CONTAINERS = MAPS + SETS
ISOLATIONS = ["monotonic_atomic_view", "snapshot", "serializable", "strict_serializable"]
SHARINGS = ["locked", "partitioned"]
COMPOSITIONS = [(cls, i, s) for cls in CONTAINERS for i in ISOLATIONS for s in SHARINGS]


def name_of(cls):
    return f"corvalinth.{cls.__name__}"


class Colour(enum.IntEnum):
    RED = 1


# --- construction and properties ------------------------------------------------------------


@pytest.mark.parametrize(("cls", "isolation", "sharing"), COMPOSITIONS)
def test_every_composition_is_built_and_reports_what_it_delivers(cls, isolation, sharing):
    store = cls(key=int, isolation=isolation, sharing=sharing)
    delivered = "read_committed" if (isolation, sharing) == ("monotonic_atomic_view", "partitioned") else isolation
    assert store.isolation == delivered
    assert store.sharing == sharing
    assert store.key_type == "int"
    assert len(store) == 0
    if cls in MAPS:
        assert store.value_mode == "scalar"
    else:
        assert not hasattr(store, "value_mode")


@pytest.mark.parametrize("cls", CONTAINERS)
def test_defaults(cls):
    store = cls(key=int, isolation=None, sharing=None)
    assert (store.isolation, store.sharing) == ("monotonic_atomic_view", "locked")


@pytest.mark.parametrize(
    ("key", "reported"),
    [(int, "int"), ("int", "int"), ("uint", "uint"), (str, "str"), ("str", "str"), (bytes, "bytes")]
    + [("bytes", "bytes")],
)
def test_key_types(key, reported):
    for cls in CONTAINERS:
        assert cls(key=key).key_type == reported


@pytest.mark.parametrize(
    ("value", "reported"), [(None, "scalar"), ("scalar", "scalar"), ("object", "object"), (object, "object")]
)
def test_value_modes(value, reported):
    for cls in MAPS:
        assert cls(key=int, value=value).value_mode == reported


def test_properties_are_read_only():
    store = c.HashMap(key=int)
    for name in ("key_type", "value_mode", "isolation", "sharing"):
        with pytest.raises(AttributeError):
            setattr(store, name, "x")


ISOLATION_TEXT = (
    "isolation must be 'monotonic_atomic_view', 'snapshot', 'serializable' or 'strict_serializable', not "
    "'read_committed'; a weaker level such as 'read_committed' is delivered by sharding rather than requested"
)

# (args, kwargs, exception, message with {} for the class's full name); each
# case also carries a later mistake, which must not be the one reported.
CONSTRUCTOR_ERRORS = [
    ((1,), {"key": int}, TypeError, "{}() takes no positional arguments"),
    ((1,), {"keyx": 1}, TypeError, "{}() takes no positional arguments"),
    ((), {"keyx": int}, TypeError, "{}() got an unexpected keyword argument 'keyx'"),
    ((), {"key": float, "keyx": int}, TypeError, "{}() got an unexpected keyword argument 'keyx'"),
    ((), {}, TypeError, "a key type is required, as key=int, 'uint', str or bytes"),
    ((), {"isolation": "x"}, TypeError, "a key type is required, as key=int, 'uint', str or bytes"),
    ((), {"key": None}, TypeError, "key must be int, str, bytes, or one of 'int', 'uint', 'str', 'bytes'"),
    ((), {"key": bool}, TypeError, "bool is not a valid key type; store it as a value instead"),
    ((), {"key": "float", "sharing": 1}, TypeError, "float is not a valid key type; store it as a value instead"),
    ((), {"key": "Int"}, ValueError, "unknown key type 'Int'; expected 'int', 'uint', 'str' or 'bytes'"),
    ((), {"key": int, "isolation": "read_committed"}, ValueError, ISOLATION_TEXT),
    ((), {"key": int, "isolation": "read_committed", "sharing": "x"}, ValueError, ISOLATION_TEXT),
    (
        (),
        {"key": int, "isolation": 3},
        TypeError,
        "isolation must be 'monotonic_atomic_view', 'snapshot', 'serializable' or 'strict_serializable'",
    ),
    ((), {"key": int, "isolation": "Snapshot"}, ValueError, None),
    ((), {"key": int, "sharing": "sharded"}, ValueError, "sharing must be 'locked' or 'partitioned', not 'sharded'"),
    ((), {"key": int, "sharing": b"locked"}, TypeError, "sharing must be 'locked' or 'partitioned'"),
]

MAP_CONSTRUCTOR_ERRORS = [
    ((), {"key": int, "value": "objects"}, ValueError, "unknown value mode; expected 'scalar' or 'object'"),
    (
        (),
        {"key": int, "value": "objects", "isolation": 1},
        ValueError,
        "unknown value mode; expected 'scalar' or 'object'",
    ),
    ((), {"key": int, "value": list}, TypeError, "value must be 'scalar', 'object', or the object type"),
]

SET_CONSTRUCTOR_ERRORS = [
    ((), {"key": int, "value": "scalar"}, TypeError, "{}() got an unexpected keyword argument 'value'"),
    ((), {"key": int, "value": None}, TypeError, "{}() got an unexpected keyword argument 'value'"),
    ((), {"key": int, "value": None, "isolation": 1}, TypeError, "{}() got an unexpected keyword argument 'value'"),
    ((), {"key": float, "value": 1}, TypeError, "float is not a valid key type; store it as a value instead"),
]


@pytest.mark.parametrize(
    ("cls", "args", "kwargs", "raised", "message"),
    [(cls, *case) for cls in CONTAINERS for case in CONSTRUCTOR_ERRORS]
    + [(cls, *case) for cls in MAPS for case in MAP_CONSTRUCTOR_ERRORS]
    + [(cls, *case) for cls in SETS for case in SET_CONSTRUCTOR_ERRORS],
)
def test_constructor_errors_in_order_of_checks(cls, args, kwargs, raised, message):
    with pytest.raises(raised) as caught:
        cls(*args, **kwargs)
    assert type(caught.value) is raised
    if message is not None:
        assert str(caught.value) == message.format(name_of(cls))


def test_identity_hash_for_hash_types():
    for cls in (c.HashMap, c.HashSet):
        store = cls(key=int)
        assert hash(store) == hash(store) and {store: 1}[store] == 1


# --- map point operations -------------------------------------------------------------------

KEYS = {
    "int": [0, -1, 2**63 - 1, -(2**63), Colour.RED],
    "uint": [0, 1, 2**64 - 1, 2**63],
    "str": ["", "a", "é", "\U0001f600", "a\x00b"],
    "bytes": [b"", b"a", b"\x00\xff", bytes(range(256))],
}

SCALARS = [0, -1, 2**64 - 1, -(2**63), True, False, 1.5, -0.0, "text", "", b"\x00", Colour.RED]


@pytest.fixture(params=MAPS)
def map_cls(request):
    return request.param


@pytest.mark.parametrize("key_type", sorted(KEYS))
def test_map_round_trips_keys_and_scalars(map_cls, key_type):
    m = map_cls(key=key_type)
    for i, key in enumerate(KEYS[key_type]):
        value = SCALARS[i % len(SCALARS)]
        m[key] = value
        got = m[key]
        built_in = int if isinstance(value, int) and type(value) is not bool else type(value)
        assert got == value and type(got) is built_in
        assert key in m
    assert len(m) == len(set(KEYS[key_type]))


def test_scalars_come_back_as_their_built_in_type(map_cls):
    m = map_cls(key=int)
    for i, value in enumerate(SCALARS):
        m[i] = value
    expected = [0, -1, 2**64 - 1, -(2**63), True, False, 1.5, -0.0, "text", "", b"\x00", 1]
    assert [m[i] for i in range(len(SCALARS))] == expected
    assert [type(m[i]) for i in (4, 11)] == [bool, int]
    assert str(m[7]) == "-0.0"


def test_map_point_operations_like_dict(map_cls):
    m = map_cls(key=int)
    assert len(m) == 0
    m[1] = 10
    m[2] = 20
    del m[1]
    assert len(m) == 1
    assert m.get(1) is None and m.get(1, 5) == 5 and m.get(2) == 20
    assert m.pop(2) == 20 and m.pop(2, None) is None
    assert m.setdefault(3, 0) == 0 and m.setdefault(3, 7) == 0
    m[3] = 4
    assert m[3] == 4 and len(m) == 1


@pytest.mark.parametrize("call", ["subscript", "delete", "pop"])
def test_absent_key_raises_key_error_with_the_very_key(map_cls, call):
    m = map_cls(key=str)
    key = "".join(["ab", "sent"])
    with pytest.raises(KeyError) as caught:
        {"subscript": lambda: m[key], "delete": lambda: m.__delitem__(key), "pop": lambda: m.pop(key)}[call]()
    assert type(caught.value) is KeyError
    assert caught.value.args[0] is key


WRONG_KEY = "str is not a valid key; this store takes int keys"
BOOL_KEY = "bool is not a valid key; this store takes int keys, and bool may only be a value"


@pytest.mark.parametrize(
    ("key", "raised", "message"),
    [
        ("a", TypeError, WRONG_KEY),
        (True, TypeError, BOOL_KEY),
        (1.0, TypeError, "float is not a valid key; this store takes int keys, and float may only be a value"),
        (2**70, OverflowError, "key does not fit a signed 64-bit integer"),
        (slice(1, 2), TypeError, "slice is not a valid key; this store takes int keys"),
    ],
)
def test_keys_that_cannot_be_members(map_cls, key, raised, message):
    m = map_cls(key=int)
    m[1] = 1
    assert key not in m
    assert m.pop(key, 0) == 0
    calls = (lambda: m[key], lambda: m.get(key), lambda: m.get(key, 1), lambda: m.pop(key), lambda: m.setdefault(key, 1))
    for call in calls:
        with pytest.raises(raised) as caught:
            call()
        assert str(caught.value) == message
    if not isinstance(key, slice):
        for call in (lambda: m.__setitem__(key, 1), lambda: m.__delitem__(key)):
            with pytest.raises(raised, match="^" + message.replace("(", r"\(")):
                call()
    assert dict_of(m, [1]) == {1: 1}


def test_a_key_that_fails_otherwise_is_an_error_for_in_and_pop():
    # A lone surrogate has no UTF-8 form: not a member, so membership says no.
    m = c.HashMap(key=str)
    assert "\ud800" not in m and m.pop("\ud800", 3) == 3
    with pytest.raises(UnicodeEncodeError):
        m.get("\ud800")


@pytest.mark.parametrize("method", ["get", "pop", "setdefault"])
def test_argument_counts(map_cls, method):
    m = map_cls(key=int)
    for args in ((), (1, 2, 3)):
        with pytest.raises(TypeError) as caught:
            getattr(m, method)(*args)
        assert str(caught.value) == f"{method}() takes one or two arguments"


def test_scalar_map_refuses_objects_and_stays_unchanged(map_cls):
    m = map_cls(key=int)
    m[1] = 1
    message = "unsupported value type: {}; build the store with value='object' to store it"
    for value in (None, [1], (1,)):
        with pytest.raises(TypeError) as caught:
            m[1] = value
        assert str(caught.value) == message.format(type(value).__name__)
    with pytest.raises(TypeError, match="NoneType"):
        m.setdefault(1)
    with pytest.raises(TypeError, match="NoneType"):
        m.setdefault(2)
    with pytest.raises(OverflowError, match="^integers outside the 64-bit range are not supported$"):
        m[1] = 2**64
    assert m[1] == 1 and len(m) == 1


def test_slices(map_cls):
    m = map_cls(key=int)
    if map_cls is c.HashMap:
        for call in (lambda: m.__setitem__(slice(1, 2), 1), lambda: m.__delitem__(slice(1, 2))):
            with pytest.raises(TypeError) as caught:
                call()
            assert str(caught.value) == "HashMap has no ordering, so it cannot be sliced"
    else:
        with pytest.raises(TypeError) as caught:
            m[1:2] = 1
        assert str(caught.value) == "a slice of this store cannot be assigned to"


def test_object_mode_keeps_identity_and_setdefault_inserts_none(map_cls):
    m = map_cls(key=int, value="object")
    held = [1, 2]
    m[1] = held
    assert m[1] is held and m.get(1) is held
    assert m.setdefault(2) is None and 2 in m and m[2] is None
    assert m.setdefault(1, "other") is held
    fresh = object()
    assert m.setdefault(3, fresh) is fresh
    # Scalars are still copies in object mode.
    m[4] = 2**64 - 1
    assert m[4] == 2**64 - 1 and m.value_mode == "object"
    assert m.pop(1) is held


def test_object_mode_releases_every_reference(map_cls):
    m = map_cls(key=int, value="object")
    held = object()
    base = sys.getrefcount(held)
    m[1] = held
    m[2] = held
    m.setdefault(3, held)
    m.update([(4, held), (5, held)])
    assert sys.getrefcount(held) == base + 5
    m[1] = None
    del m[2]
    assert m.pop(3) is held
    assert sys.getrefcount(held) == base + 2
    m.setdefault(4, held)  # present: the default is dropped
    assert sys.getrefcount(held) == base + 2
    m.clear()
    assert sys.getrefcount(held) == base
    m[1] = held
    del m
    assert sys.getrefcount(held) == base


class Reentrant:
    """Writes to its map when released, which must not run under the map's lock."""

    def __init__(self, m, key):
        self.m, self.key = m, key

    def __del__(self):
        self.m[self.key] = "written by __del__"


def test_a_release_may_call_into_the_same_map(map_cls):
    m = map_cls(key=int, value="object")
    m[1] = Reentrant(m, 2)
    m[1] = 0
    assert m[2] == "written by __del__"
    m[3] = Reentrant(m, 4)
    m.clear()
    assert m[4] == "written by __del__" and len(m) == 1
    m[5] = Reentrant(m, 6)
    del m[5]
    assert m.pop(6) == "written by __del__"


def test_the_collector_sees_only_object_values(map_cls):
    scalar = map_cls(key=int)
    scalar[1] = "text"
    assert gc.get_referents(scalar) == [type(scalar)]
    held = object()
    objects = map_cls(key=int, value=object)
    objects[1] = held
    objects[2] = 3
    assert set(map(id, gc.get_referents(objects))) == {id(type(objects)), id(held)}


@pytest.mark.parametrize("sharing", SHARINGS)
@pytest.mark.parametrize("isolation", ISOLATIONS)
def test_a_map_that_holds_itself_is_collected(map_cls, isolation, sharing):
    class Marker:
        pass

    m = map_cls(key=int, value=object, isolation=isolation, sharing=sharing)
    marker = Marker()
    alive = weakref.ref(marker)
    m[1] = m
    m[2] = marker
    del m, marker
    gc.collect()
    assert alive() is None


def test_a_scalar_map_is_not_emptied_by_the_collector(map_cls):
    m = map_cls(key=int)
    m[1] = 1
    gc.collect()
    assert m[1] == 1


# --- set point operations -------------------------------------------------------------------


@pytest.fixture(params=SETS)
def set_cls(request):
    return request.param


def test_set_point_operations_like_set(set_cls):
    s = set_cls(key=str)
    assert s.add("a") is None and s.add("a") is None
    assert len(s) == 1 and "a" in s and "b" not in s and 1 not in s
    assert s.discard("b") is None and s.discard(1) is None and s.discard(None) is None
    member = "".join(["m", "issing"])
    with pytest.raises(KeyError) as caught:
        s.remove(member)
    assert caught.value.args[0] is member
    assert s.remove("a") is None and len(s) == 0


def test_set_member_errors(set_cls):
    s = set_cls(key=int)
    with pytest.raises(OverflowError, match="^key does not fit a signed 64-bit integer$"):
        s.discard(2**64)
    for call in (s.add, s.remove):
        with pytest.raises(TypeError) as caught:
            call("a")
        assert str(caught.value) == WRONG_KEY
    u = set_cls(key="uint")
    for member in (-1, 2**64):
        with pytest.raises(OverflowError, match="^key does not fit an unsigned 64-bit integer$"):
            u.add(member)
    assert len(s) == 0 and len(u) == 0


# --- batch updates and clearing -------------------------------------------------------------


def dict_of(m, keys):
    return {k: m[k] for k in keys if k in m}


def test_map_update_sources(map_cls):
    m = map_cls(key=int)
    m.update({1: "a", 2: "b"})
    m.update([(2, "c"), (3, "d"), (2, "e")])
    m.update(iter([[4, "f"]]))
    m.update(x for x in [(5, "g")])
    m.update(())
    with pytest.raises(TypeError) as caught:
        m.update(c.HashMap(key=int))
    assert str(caught.value) == "update() needs a mapping or an iterable of pairs"
    assert dict_of(m, range(7)) == {1: "a", 2: "e", 3: "d", 4: "f", 5: "g"} and len(m) == 5


class Keyed:
    """A mapping by its keys attribute only."""

    def keys(self):
        return [1]

    def __getitem__(self, key):
        return "by keys"

    def items(self):
        return [(1, "by keys")]


def test_map_update_reads_anything_with_keys_as_a_mapping(map_cls):
    m = map_cls(key=int)
    m.update(Keyed())
    assert m[1] == "by keys"


class Exploding:
    def __iter__(self):
        yield (1, 1)
        raise RuntimeError("boom")


BAD_MAP_UPDATES = [
    (5, TypeError, "update() needs a mapping or an iterable of pairs"),
    ([(1, 1), 5], TypeError, "update() needs a mapping or an iterable of pairs"),
    ([(1, 1), (2, 2, 2)], ValueError, "update() needs pairs, got a sequence of length 3"),
    ([(1, 1), (2,)], ValueError, "update() needs pairs, got a sequence of length 1"),
    ([(1, 1), ("a", 2)], TypeError, WRONG_KEY),
    ([(1, 1), (2, [])], TypeError, "unsupported value type: list; build the store with value='object' to store it"),
    ([(1, 1), (2, 2**64)], OverflowError, "integers outside the 64-bit range are not supported"),
    ([(1, 1), ("a", [])], TypeError, WRONG_KEY),
    ({1: 1, "a": 2}, TypeError, WRONG_KEY),
    (Exploding(), RuntimeError, "boom"),
]


@pytest.mark.parametrize(("source", "raised", "message"), BAD_MAP_UPDATES)
def test_a_failed_map_update_changes_nothing(map_cls, source, raised, message):
    m = map_cls(key=int)
    m[1] = "kept"
    with pytest.raises(raised) as caught:
        m.update(source)
    assert str(caught.value) == message
    assert dict_of(m, [1, 2]) == {1: "kept"} and len(m) == 1


def test_a_failed_object_update_releases_what_it_converted(map_cls):
    m = map_cls(key=int, value=object)
    held = object()
    base = sys.getrefcount(held)
    with pytest.raises(TypeError):
        m.update([(1, held), (2, held), ("a", held)])
    assert sys.getrefcount(held) == base and len(m) == 0


def test_update_refuses_a_list_changed_by_its_own_elements(map_cls):
    source = [(1, 1)]

    def growing():
        source.append((3, 3))
        yield 2
        yield 2

    source.append(growing())
    m = map_cls(key=int)
    with pytest.raises(RuntimeError, match="^update\\(\\) saw its source change size$"):
        m.update(source)
    assert len(m) == 0


def test_set_update(set_cls):
    s = set_cls(key=int)
    s.update([1, 2, 2])
    s.update(range(3, 5))
    s.update(set())
    assert len(s) == 4 and all(i in s for i in range(1, 5))
    with pytest.raises(TypeError) as caught:
        s.update(5)
    assert str(caught.value) == "update() needs an iterable of members"
    with pytest.raises(TypeError) as caught:
        s.update([7, 8, "a"])
    assert str(caught.value) == WRONG_KEY
    with pytest.raises(RuntimeError, match="boom"):
        s.update(x for x, _ in Exploding())
    assert len(s) == 4 and 7 not in s


@pytest.mark.parametrize("cls", CONTAINERS)
def test_clear(cls):
    store = cls(key=int)
    assert store.clear() is None
    if cls in MAPS:
        store.update([(i, i) for i in range(100)])
    else:
        store.update(range(100))
    store.clear()
    assert len(store) == 0 and 5 not in store
    assert store.key_type == "int"


# --- repr -----------------------------------------------------------------------------------


def test_unordered_repr():
    s = c.HashSet(key=bytes)
    s.add(b"x")
    assert repr(s) == "HashSet(key='bytes', 1 entries)"
    m = c.HashMap(key="uint", value=object)
    assert repr(m) == "HashMap(key='uint', 0 entries)"
    m.update((i, m) for i in range(3))
    assert repr(m) == "HashMap(key='uint', 3 entries)"
    m.clear()


# --- interpreter memory running out ---------------------------------------------------------


def under_nomemory(start, call):
    """Runs call() while every interpreter allocation from the start-th on fails;
    True when it raised MemoryError, False when it succeeded."""
    _testcapi = pytest.importorskip("_testcapi")
    _testcapi.set_nomemory(start)
    try:
        call()
    except MemoryError:
        return True
    finally:
        _testcapi.remove_mem_hooks()
    return False


def sweep(call, check):
    """Fails each allocation of call() in turn, running check() after every failure."""
    for start in range(10_000):
        if not under_nomemory(start, call):
            return start
        check()
    raise AssertionError("never succeeded")


@pytest.mark.parametrize("cls", CONTAINERS)
def test_construction_out_of_memory(cls):
    assert sweep(lambda: cls(key=int, sharing="partitioned"), lambda: None) > 0


NOMEMORY_UPDATES = [
    ("generator", lambda held: ((k, held) for k in range(40))),
    ("dict", lambda held: {k: held for k in range(40)}),
    ("pairs of lists", lambda held: [[k, held] for k in range(40)]),
]


@pytest.mark.parametrize(("source", "make"), NOMEMORY_UPDATES, ids=[u[0] for u in NOMEMORY_UPDATES])
def test_a_map_update_out_of_memory_changes_nothing(map_cls, source, make):
    m = map_cls(key=int, value=object)
    held = object()
    m[100] = held
    base = sys.getrefcount(held)

    def check():
        assert len(m) == 1 and m[100] is held and 0 not in m
        assert sys.getrefcount(held) == base

    failures = sweep(lambda: m.update(make(held)), check)
    assert failures > 0 and len(m) == 41


@pytest.mark.parametrize("set_cls", SETS)
def test_a_set_update_out_of_memory_changes_nothing(set_cls):
    s = set_cls(key=str)
    s.add("kept")

    def check():
        assert len(s) == 1 and "kept" in s

    assert sweep(lambda: s.update(f"member {i}" for i in range(40)), check) > 0
    assert len(s) == 41


def test_reads_out_of_memory_raise_and_change_nothing(map_cls):
    m = map_cls(key=str)
    m["key"] = 2**40 + 1

    def check():
        assert len(m) == 1 and m["key"] == 2**40 + 1

    for read in (lambda: m["key"], lambda: m.get("key"), lambda: repr(m) if map_cls is c.HashMap else None):
        sweep(read, check)


# --- hostile keys ---------------------------------------------------------------------------


class Whole(int):
    def __eq__(self, other):
        raise AssertionError("a key is compared by its value, never by __eq__")

    __hash__ = int.__hash__


class Text(str):
    def __eq__(self, other):
        raise AssertionError("a key is compared by its value, never by __eq__")

    __hash__ = str.__hash__


class Indexable:
    def __index__(self):
        return 1


def test_key_subclasses_are_read_by_value_and_come_back_built_in(map_cls):
    m = map_cls(key=int)
    m[Whole(7)] = Whole(8)
    assert type(m[7]) is int and m[7] == 8 and Whole(7) in m
    t = map_cls(key=str)
    t[Text("k")] = Text("v")
    assert type(t["k"]) is str and t.pop(Text("k")) == "v"


def test_an_object_with_index_is_no_integer_key(map_cls):
    m = map_cls(key=int)
    m[1] = 1
    assert Indexable() not in m and m.pop(Indexable(), None) is None
    with pytest.raises(TypeError, match="^Indexable is not a valid key; this store takes int keys$"):
        m[Indexable()]


def test_discard_silences_only_a_refused_type(set_cls):
    s = set_cls(key=str)
    s.add("a")
    assert s.discard(b"a") is None and s.discard(Indexable()) is None
    with pytest.raises(UnicodeEncodeError):
        s.discard("\ud800")
    assert "a" in s and "\ud800" not in s
