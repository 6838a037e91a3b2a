import os
import sys
from pathlib import Path

import pytest

HERE = Path(__file__).resolve().parent
TOP = HERE.parent.parent
DATA = TOP / "examples" / "data"
FIELD = DATA / "field"
SYNTHETIC = DATA / "synthetic"
sys.path.insert(0, str(HERE.parent))


@pytest.fixture
def tmp(tmp_path):
    return tmp_path


def write(path, text):
    path.write_text(text, encoding="utf-8")
    return path
