/*
 * Tests the length check and the row builder directly, without a client, a buffer or a database.
 * They still need an embedded interpreter, because errors are turned into exception objects and
 * metadata entries are Python objects. Messages are compared as whole texts, so a change of
 * wording in the code under test fails here.
 */
#include "python/src/columnar.h"

#include <gtest/gtest.h>

#include "python/src/embedded_python_testing.h"

namespace zv::py {
namespace {

using testing::EmbeddedPython;

class ColumnarTest : public EmbeddedPython {};

// Uses up the status: its error becomes an exception instance whose str() is returned. An empty
// string stands for success.
std::string raised_text(PyStatus status) {
  if (status.ok()) return "";
  PyRef exc = std::move(status).error().into_instance();
  PyRef text = PyRef::steal(PyObject_Str(exc.get()));
  return PyUnicode_AsUTF8AndSize(text.get(), nullptr);
}

TEST_F(ColumnarTest, ColumnLengthsAreCheckedInOrderOnlyWhenGiven) {
  struct Case {
    std::optional<size_t> payloads, metadatas, namespaces, ttls;
    const char* text;
  };
  // Two cases hold two wrong lengths each to pin the order: with payloads 2 and namespaces 1, only
  // payloads is reported. A length of 0 is a mismatch, not an absent column.
  const Case cases[] = {
      {std::nullopt, std::nullopt, std::nullopt, std::nullopt, ""},
      {3, 3, 3, 3, ""},
      {2, std::nullopt, 1, std::nullopt, "payloads.len() (2) must equal keys.len() (3)"},
      {std::nullopt, 4, std::nullopt, 0, "metadatas.len() (4) must equal keys.len() (3)"},
      {3, 3, 0, 9, "namespaces.len() (0) must equal keys.len() (3)"},
      {3, 3, 3, 2, "ttls.len() (2) must equal keys.len() (3)"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(raised_text(check_batch_column_lengths(3, c.payloads, c.metadatas, c.namespaces, c.ttls)), c.text);
  }
}

TEST_F(ColumnarTest, RowsTakeTheirColumnsOrTheDefaults) {
  lib::BatchColumns columns;
  columns.keys = {"a", "b"};
  columns.namespaces = std::vector<std::string>{"n1", "n2"};
  columns.ttls = std::vector<std::optional<uint64_t>>{std::nullopt, 1000};
  // Each vector is filled with its row index, so row 1 must come back as three times 1.0.
  auto inputs = lib::rows_to_memory_inputs(2, columns, [](size_t i) { return std::vector<float>(3, float(i)); });
  ASSERT_TRUE(inputs.ok());
  ASSERT_EQ(inputs.value().size(), 2u);
  EXPECT_EQ(inputs.value()[0].ns, "n1");
  EXPECT_EQ(inputs.value()[1].key, "b");
  EXPECT_EQ(inputs.value()[0].payload, "");
  EXPECT_FALSE(inputs.value()[0].ttl_ms.has_value());
  EXPECT_EQ(inputs.value()[1].ttl_ms, 1000u);
  EXPECT_EQ(*inputs.value()[1].vector, std::vector<float>(3, 1.0f));
  // A metadatas item that is neither None nor a dict ends the build.
  columns.metadatas = std::vector<PyRef>();
  // None at entry 0 lets the build pass row 0, so the refusal comes from the list in row 1.
  columns.metadatas->push_back(PyRef::borrow(Py_None));
  columns.metadatas->push_back(PyRef::steal(PyList_New(0)));
  auto refused = lib::rows_to_memory_inputs(2, columns, [](size_t) { return std::vector<float>(); });
  ASSERT_FALSE(refused.ok());
  PyRef exc = std::move(refused).error().into_instance();
  PyRef text = PyRef::steal(PyObject_Str(exc.get()));
  EXPECT_STREQ(PyUnicode_AsUTF8AndSize(text.get(), nullptr), "'list' object is not an instance of 'dict'");
}

}  // namespace
}  // namespace zv::py
