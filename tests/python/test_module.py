import corvalinth
import pytest


def test_module_identity():
    assert corvalinth.__doc__ == "Safer associative stores with DBMS-like transactions in Python."
    assert corvalinth.__version__ == "0.3.2"


def test_imports_in_an_isolated_subinterpreter():
    # An interpreter with its own GIL refuses modules that do not declare support for it.
    interpreters = pytest.importorskip("concurrent.interpreters")
    interp = interpreters.create()
    try:
        interp.exec("import corvalinth\nassert corvalinth.__version__ == '0.3.2'")
    finally:
        interp.close()
