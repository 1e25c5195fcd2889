"""The docstrings of the module's types, methods and properties, each
checked whole, line breaks included."""

import corvalinth as c
import pytest
from compositions import module_types

HASH_MAP = (
    "HashMap(*, key, value='scalar', isolation='monotonic_atomic_view', sharing='locked')\n\n"
    "An unordered mapping whose writes can be grouped into transactions.\n\n"
    "Point access only. The open-addressed core supplies no ordering, so this class has\n"
    "no iteration, no keys/values/items, no scan and no range erase - reaching for one\n"
    "is an AttributeError rather than an empty result. Use SortedMap when order or\n"
    "enumeration matters.\n\n"
    "Args:\n"
    "  key (type or str): One of int, str, bytes, or 'int', 'uint', 'str', 'bytes'.\n"
    "  value (str): 'scalar' to store copies, 'object' to hold arbitrary objects.\n"
    "  isolation (str): One of the four levels the isolation property names.\n"
    "  sharing (str): 'locked' for one mutex, 'partitioned' for sixteen.\n"
)
HASH_SET = (
    "HashSet(*, key, isolation='monotonic_atomic_view', sharing='locked')\n\n"
    "An unordered set whose writes can be grouped into transactions.\n\n"
    "Membership and mutation only. The core supplies no ordering, so this class has no\n"
    "iteration, no scan, no pop and none of the set algebra, each of which would have to\n"
    "walk at least one side. Use SortedSet when any of those matter.\n"
)
SORTED_MAP = (
    "SortedMap(*, key, value='scalar', isolation='monotonic_atomic_view', sharing='locked')\n\n"
    "An ordered mapping whose writes can be grouped into transactions.\n\n"
    "Keys are homogeneous and their type is fixed at construction, which is what lets\n"
    "every comparison skip type dispatch. Floats and booleans may be values but never\n"
    "keys.\n\n"
    "Args:\n"
    "  key (type or str): One of int, str, bytes, or 'int', 'uint', 'str', 'bytes'.\n"
    "  value (str): 'scalar' to store copies, 'object' to hold arbitrary objects.\n"
    "  isolation (str): One of the four levels the isolation property names.\n"
    "  sharing (str): 'locked' for one mutex, 'partitioned' for sixteen.\n\n"
    "Raises:\n"
    "  TypeError: If key is missing, or names float or bool.\n"
    "  ValueError: If key, value, isolation or sharing names an unknown choice.\n"
)
SORTED_SET = (
    "SortedSet(*, key, isolation='monotonic_atomic_view', sharing='locked')\n\n"
    "An ordered set whose writes can be grouped into transactions.\n\n"
    "Members are homogeneous and their type is fixed at construction. Floats and\n"
    "booleans are not valid members, for the same reason they are not valid keys.\n\n"
    "Args:\n"
    "  key (type or str): One of int, str, bytes, or 'int', 'uint', 'str', 'bytes'.\n"
    "  isolation (str): One of the four levels the isolation property names.\n"
    "  sharing (str): 'locked' for one mutex, 'partitioned' for sixteen.\n"
)
GET = (
    "get(key, default=None, /)\n\n"
    "Value for a key, or default when the key is absent.\n\n"
    "Raises:\n"
    "  TypeError: If key is not of this store's key type.\n"
)
POP = (
    "pop(key, default, /)\n\n"
    "Remove a key and return its value.\n\n"
    "Raises:\n"
    "  KeyError: If the key is absent and no default was given.\n"
)
SETDEFAULT = (
    "setdefault(key, default=None, /)\n\n"
    "Value for a key, inserting default first when the key is absent.\n\n"
    "The insertion is one strict operation rather than a lookup followed by a\n"
    "write, so two threads racing on the same key cannot both believe they won.\n\n"
    "Raises:\n"
    "  TypeError: If key is not of this store's key type, or default is not a\n"
    "    value this store can hold.\n"
)
CLEAR = (
    "clear()\n\n"
    "Remove every entry. The key type stays as it was.\n"
)
MAP_UPDATE = (
    "update(other, /)\n\n"
    "Apply every pair of a mapping or an iterable of pairs.\n\n"
    "The batch lands as one unit: the store stages it and commits it once, so a\n"
    "failure part-way leaves nothing applied. This is stronger than dict, which\n"
    "applies pairs one at a time.\n\n"
    "Raises:\n"
    "  TypeError: If other is neither a mapping nor an iterable of pairs, or a\n"
    "    key or value in it is not one this store can hold.\n"
    "  ValueError: If an element of other is not a pair.\n"
)
SET_UPDATE = (
    "update(other, /)\n\n"
    "Add every member of an iterable.\n\n"
    "The batch lands as one unit: the store stages it and commits it once, so a\n"
    "failure part-way leaves nothing applied. This is stronger than set, which\n"
    "adds members one at a time.\n\n"
    "Raises:\n"
    "  TypeError: If other is not iterable, or a member of it is not of this\n"
    "    set's key type.\n"
)
ADD = (
    "add(member, /)\n\n"
    "Insert a member. Adding one that is already present does nothing.\n\n"
    "Raises:\n"
    "  TypeError: If member is not of this set's key type.\n"
)
DISCARD = (
    "discard(member, /)\n\n"
    "Remove a member if present, and say nothing if not.\n"
)
REMOVE = (
    "remove(member, /)\n\n"
    "Remove a member.\n\n"
    "Raises:\n"
    "  KeyError: If the member is absent.\n"
)
MAP_POPMIN = (
    "popmin()\n\n"
    "Remove and return the smallest (key, value) pair.\n\n"
    "Named for what it does rather than borrowing dict's popitem, which removes\n"
    "the most recently inserted pair. The store steps forward only, so the\n"
    "largest key would cost a full walk while the smallest costs one lookup.\n\n"
    "Raises:\n"
    "  KeyError: If the store is empty.\n"
)
SET_POPMIN = (
    "popmin()\n\n"
    "Remove and return the smallest member.\n\n"
    "Unlike set, which pops an arbitrary member, this pops the\n"
    "smallest, which the ordered store reaches in one lookup.\n\n"
    "Raises:\n"
    "  KeyError: If the set is empty.\n"
)
MAP_SCAN = (
    "scan(start=None, stop=None, *, limit=None)\n\n"
    "List of (key, value) pairs in key order, over the half-open window [start, stop).\n\n"
    "Bounds need not be present keys. Read in one span rather than lazily, so the list\n"
    "holds a single committed state unless isolation is 'read_committed'; iterate the\n"
    "container itself to walk it lazily.\n\n"
    "Raises:\n"
    "  TypeError: If a bound is not of this store's key type.\n"
    "  ValueError: If limit is negative.\n"
)
SET_SCAN = (
    "scan(start=None, stop=None, *, limit=None)\n\n"
    "List of members in order, over the half-open window [start, stop).\n\n"
    "Bounds need not be present members. Read in one span rather than lazily, so the\n"
    "list holds a single committed state unless isolation is 'read_committed'; iterate\n"
    "the set to walk it lazily.\n\n"
    "Raises:\n"
    "  TypeError: If a bound is not of this set's key type.\n"
    "  ValueError: If limit is negative.\n"
)
KEY_TYPE = "The key layout this store was built around: 'int', 'uint', 'str' or 'bytes'."
VALUE_MODE = "'scalar' when values must be scalars, 'object' when any object is stored."
SHARING = (
    "How this store is shared between threads: 'locked' or 'partitioned'.\n\n"
    "What was asked for, unlike isolation, which reports what is delivered."
)
ISOLATION_AFTER_FIRST_SENTENCE = (
    "\n\n"
    "Four levels may be asked for, in ascending strength: 'monotonic_atomic_view',\n"
    "'snapshot', 'serializable' and 'strict_serializable'. The last two both refuse a\n"
    "schedule no serial order explains; the stricter one additionally waits for every\n"
    "earlier commit to become visible, so a transaction opening after a commit returns\n"
    "cannot be ordered before it.\n\n"
    "The effective level rather than the one asked for. A stamped store keeps its level\n"
    "across partitions, since visibility there is a comparison against a stamp rather\n"
    "than a lock somebody holds. A monotonic one sharded across partitions reports\n"
    "'read_committed', because a reader holding no stamp can catch a commit\n"
    "half-applied."
)
BEGIN = (
    "begin()\n\n"
    "Tuple of per-container views, in the order the stores were given.\n\n"
    "Participants stage in a process-wide canonical order rather than argument order,\n"
    "which is what lets two groups naming the same containers in opposite orders run\n"
    "concurrently without deadlocking. The views you receive ignore that and follow\n"
    "your arguments.\n\n"
    "Raises:\n"
    "  StateError: If the transaction has already finished.\n"
)
STAGE = (
    "stage()\n\n"
    "Validate the transaction and reserve its pending writes without publishing.\n\n"
    "After staging, reads remain available but writes are refused. commit()\n"
    "validates again, so a conflict can still prevent publication.\n"
    "If one participant refuses to stage, previously staged participants are\n"
    "rolled back and the group remains open with its pending writes retained.\n\n"
    "Raises:\n"
    "  ConflictError: If validation finds a conflicting change.\n"
    "  StateError: If the transaction is staged or has already finished.\n"
)
ROLLBACK = (
    "rollback()\n\n"
    "Undo staging without publishing or discarding the pending writes.\n\n"
    "Valid only while the transaction is staged. The group becomes open again,\n"
    "so its retained writes can be changed or staged again. Use reset() to\n"
    "discard them instead. rollback() cannot undo published changes.\n\n"
    "Raises:\n"
    "  StateError: If the transaction was not staged.\n"
    "  CorvalinthError: If a staged version is missing, indicating a broken\n"
    "    invariant.\n"
)
RESET = (
    "reset()\n\n"
    "Discard everything pending and start the transaction over.\n\n"
    "Unlike rollback, valid at any point before the handle closes - open, staged or\n"
    "already committed. This is what a retry loop calls after catching ConflictError.\n"
)
TRANSACTION = (
    "transaction(*stores)\n\n"
    "Open one transaction spanning every given store.\n\n"
    "Used as a context manager, the block either makes every change visible or none\n"
    "of them. Stores may mix maps and sets, ordered and unordered, and may use\n"
    "different key types and isolation levels.\n\n"
    "Args:\n"
    "  *stores: One or more SortedMap, SortedSet, HashMap or HashSet, each at\n"
    "    most once. A store's own transaction() is this with one argument.\n\n"
    "Returns:\n"
    "  Transaction: Whose participants arrive in the order the stores were given.\n\n"
    "Raises:\n"
    "  TypeError: If no store was given, or one is not a store.\n"
    "  ValueError: If the same store is given twice.\n"
)
PARTICIPANT = (
    "One container's slice of a transaction.\n\n"
    "Reads see this transaction's own pending writes and committed values\n"
    "according to the container's isolation level, never another transaction's\n"
    "uncommitted writes. Writes remain invisible outside the transaction until\n"
    "commit(). After stage(), reads remain available but writes are refused.\n"
    "A view stops working once its transaction finishes.\n"
)
PARTICIPANT_GET = (
    "get(key, default=None, /)\n\n"
    "Return the value for key, or default when the key is absent.\n\n"
    "Reads see this transaction's own pending writes and committed values\n"
    "according to the container's isolation level. Under 'snapshot' or stricter,\n"
    "committed values come from the snapshot taken when the transaction opened.\n"
    "Below 'snapshot', a repeated read may see a newer committed value.\n"
    "Reads never see another transaction's uncommitted writes.\n\n"
    "Raises:\n"
    "  TypeError: If key is not of this store's key type, or this is a set.\n"
    "  StateError: If the transaction has already finished.\n"
)
PARTICIPANT_ADD = (
    "add(member, /)\n\n"
    "Insert one member into a set participant, invisibly until the transaction commits.\n\n"
    "Adding a member already present leaves it unchanged.\n\n"
    "Raises:\n"
    "  TypeError: If member is not of this store's key type, or this is a map.\n"
    "  StateError: If the transaction is staged or has already finished.\n"
)
PARTICIPANT_DISCARD = (
    "discard(key, /)\n\n"
    "Remove a key if it is there, reporting whether it was.\n\n"
    "`del participant[key]` removes it too; this is the form that answers.\n\n"
    "Returns:\n"
    "  bool: True when the key was present, so a caller need not look first.\n\n"
    "The removal is invisible outside the transaction until commit, and is undone by\n"
    "reset() or by an exception leaving the with block.\n\n"
    "Raises:\n"
    "  TypeError: If key is not of this store's key type.\n"
    "  StateError: If the transaction is staged or has already finished.\n"
)
PARTICIPANT_WATCH = (
    "watch(key, /)\n\n"
    "Track key so a conflicting change prevents the transaction from committing.\n\n"
    "Covers absent keys too: an insertion can conflict with a watch on a missing\n"
    "key. Conflicts are checked at stage() and again at commit(). Use watch()\n"
    "to protect a read-modify-write in modes that do not validate reads;\n"
    "'serializable' and 'strict_serializable' validate reads automatically.\n\n"
    "Raises:\n"
    "  TypeError: If key is not of this store's key type.\n"
    "  StateError: If the transaction cannot accept a watch in its current state.\n"
)
PARTICIPANT_UPDATE = (
    "update(other, /)\n\n"
    "Add every pair of a mapping to this participant's pending writes.\n\n"
    "Standalone map updates commit their batches immediately; participant\n"
    "updates remain pending until the transaction commits. If an update fails\n"
    "part-way, earlier pairs may remain pending. Call reset() to discard them,\n"
    "or let the exception leave the with block.\n\n"
    "Raises:\n"
    "  TypeError: If other is not a mapping, or a key or value is not one\n"
    "    this store can hold.\n"
    "  ValueError: If an element of other is not a pair.\n"
    "  StateError: If the transaction is staged or has already finished.\n"
)
PARTICIPANT_SCAN = (
    "scan(start=None, stop=None, *, limit=None)\n\n"
    "Return pairs in key order over [start, stop), or members for a set.\n\n"
    "Reads see this transaction's own pending writes and committed values\n"
    "according to the container's isolation level. Under 'snapshot' or stricter,\n"
    "committed values come from the snapshot taken when the transaction opened.\n"
    "The result is a list, materialized in one operation rather than lazily.\n\n"
    "Under 'serializable' or stricter, the read window is validated at stage()\n"
    "and commit(). A conflicting insertion can raise PhantomConflictError.\n\n"
    "Raises:\n"
    "  TypeError: If a bound is not of this store's key type, or this\n"
    "    participant is unordered.\n"
    "  ValueError: If limit is negative.\n"
    "  StateError: If the transaction has already finished.\n"
)


CURSOR = "Lazy walk over a store in key order."
VIEW = "Lazy view over a store's keys, values or items."
VIEW_MAPPING = "The container this view reads."
CONTAINER_TRANSACTION = "Open a transaction over this store alone."

# (the object, as the type name and attribute path, its exact docstring)
DOCSTRINGS = [
    ("HashMap", HASH_MAP),
    ("HashMap.get", GET),
    ("HashMap.clear", CLEAR),
    ("HashMap.pop", POP),
    ("HashMap.setdefault", SETDEFAULT),
    ("HashMap.update", MAP_UPDATE),
    ("HashSet", HASH_SET),
    ("HashSet.add", ADD),
    ("HashSet.discard", DISCARD),
    ("HashSet.remove", REMOVE),
    ("HashSet.clear", CLEAR),
    ("HashSet.update", SET_UPDATE),
    ("SortedMap", SORTED_MAP),
    ("SortedMap.get", GET),
    ("SortedMap.clear", CLEAR),
    ("SortedMap.pop", POP),
    ("SortedMap.popmin", MAP_POPMIN),
    ("SortedMap.setdefault", SETDEFAULT),
    ("SortedMap.update", MAP_UPDATE),
    ("SortedMap.keys", "A lazy view over the keys, in order."),
    ("SortedMap.values", "A lazy view over the values, in key order."),
    ("SortedMap.scan", MAP_SCAN),
    ("SortedMap.items", "A lazy view over the (key, value) pairs, in key order."),
    ("SortedSet", SORTED_SET),
    ("SortedSet.add", ADD),
    ("SortedSet.discard", DISCARD),
    ("SortedSet.remove", REMOVE),
    ("SortedSet.popmin", SET_POPMIN),
    ("SortedSet.clear", CLEAR),
    ("SortedSet.update", SET_UPDATE),
    ("SortedSet.union", "Members of either side, as a new set."),
    ("SortedSet.intersection", "Members of both sides."),
    ("SortedSet.difference", "Members of this side only."),
    ("SortedSet.symmetric_difference", "Members of exactly one side."),
    ("SortedSet.scan", SET_SCAN),
    ("SortedSet.isdisjoint", "Whether the two sides share no member."),
    *[(f"{name}.transaction", CONTAINER_TRANSACTION) for name in ("HashMap", "HashSet", "SortedMap", "SortedSet")],
    *[(f"{name}.value_mode", VALUE_MODE) for name in ("HashMap", "SortedMap")],
    *[
        (f"{name}.{prop}", text)
        for name in ("HashMap", "HashSet", "SortedMap", "SortedSet")
        for prop, text in [("key_type", KEY_TYPE), ("sharing", SHARING)]
    ],
    ("_Cursor", CURSOR),
    *[(name, VIEW) for name in ("KeysView", "ValuesView", "ItemsView")],
    *[(f"{name}.mapping", VIEW_MAPPING) for name in ("KeysView", "ValuesView", "ItemsView")],
    ("Transaction.begin", BEGIN),
    ("Transaction.stage", STAGE),
    ("Transaction.rollback", ROLLBACK),
    ("Transaction.reset", RESET),
    ("Transaction.__enter__", None),
    ("Transaction.__exit__", None),
    ("Participant", PARTICIPANT),
    ("Participant.get", PARTICIPANT_GET),
    ("Participant.add", PARTICIPANT_ADD),
    ("Participant.discard", PARTICIPANT_DISCARD),
    ("Participant.watch", PARTICIPANT_WATCH),
    ("Participant.update", PARTICIPANT_UPDATE),
    ("Participant.scan", PARTICIPANT_SCAN),
]


def docstring_of(path):
    name, *attributes = path.split(".")
    found = module_types()[name]
    for attribute in attributes:
        found = found.__dict__[attribute]
    return found.__doc__


@pytest.mark.parametrize(("path", "text"), DOCSTRINGS, ids=[path for path, _ in DOCSTRINGS])
def test_docstrings_are_exact(path, text):
    assert docstring_of(path) == text


def test_the_module_function_docstring_is_exact():
    assert c.transaction.__doc__ == TRANSACTION


@pytest.mark.parametrize("name", ["HashMap", "HashSet", "SortedMap", "SortedSet"])
def test_isolation_docstring_is_one_sentence_then_the_levels(name):
    doc = docstring_of(f"{name}.isolation")
    assert doc.endswith(ISOLATION_AFTER_FIRST_SENTENCE)
    first = doc[: -len(ISOLATION_AFTER_FIRST_SENTENCE)]
    assert first and "\n\n" not in first and first.endswith(".")


@pytest.mark.parametrize("path", ["Transaction", "Transaction.commit"])
def test_a_group_commit_is_documented_as_all_or_none(path):
    # A refused commit of a group publishes nothing, partitioned containers
    # included: the docstrings must not promise less, nor warn of a partial one.
    words = " ".join(docstring_of(path).split())
    assert "either every participant's writes are published or none are" in words
    for partial in ("publish partially", "partial publication", "can leave earlier", "cannot undo"):
        assert partial not in words
