"""The Examples sections of the main entry points run as written, from the top of the checkout."""
import doctest
import importlib

import pytest

from conftest import TOP


@pytest.mark.parametrize("module", ["relgrav.load", "relgrav.model", "relgrav.results", "relgrav.readers.detect",
                                    "relgrav.versions"])
def test_examples_in_the_docstrings_run(module, monkeypatch):
    monkeypatch.chdir(TOP)
    found = doctest.testmod(importlib.import_module(module), optionflags=doctest.ELLIPSIS, report=True)
    assert found.attempted > 0, f"{module} has no examples"
    assert found.failed == 0, f"{found.failed} of {found.attempted} examples of {module} failed (printed above)"
