#include <Python.h>
#include <gtest/gtest.h>

// The embedded interpreter that the variant tests rely on runs Python code
// and hands results back as objects.
TEST(EmbeddedInterpreter, EvaluatesExpressions) {
  ASSERT_TRUE(Py_IsInitialized());
  PyObject* globals = PyDict_New();
  ASSERT_NE(globals, nullptr);
  PyObject* result = PyRun_String("sum(range(10))", Py_eval_input, globals, globals);
  ASSERT_NE(result, nullptr);
  EXPECT_EQ(PyLong_AsLong(result), 45);
  Py_DECREF(result);
  Py_DECREF(globals);
}
