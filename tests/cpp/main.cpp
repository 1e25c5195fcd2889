// Test entry point: the key and value variants hold Python references, so the
// interpreter is started once, before any test, and finalized after all.
#include <Python.h>
#include <gtest/gtest.h>

int main(int argc, char** argv) {
  testing::InitGoogleTest(&argc, argv);
  Py_InitializeEx(0);
  int const result = RUN_ALL_TESTS();
  if (Py_FinalizeEx() < 0) return 1;
  return result;
}
