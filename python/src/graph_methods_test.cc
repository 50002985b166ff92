// The graph conversions (direction names, the node dict) and archived-node
// recovery driven from Python over nodes a C++ writer put into the archive
// partition, since no public call archives nodes.
#include <gtest/gtest.h>

#include <string>

#include "platform/testing/temp_dir.h"
#include "python/src/direction.h"
#include "python/src/embedded_python_testing.h"
#include "python/src/graph_dict.h"
#include "src/record/binary_form.h"
#include "src/record/node_codec.h"
#include "src/sdk/embedded_db.h"

namespace zv::py {
namespace {

// The base fixture supplies the interpreter these tests run in. Expected values are mostly written
// as Python expressions, so they check what a Python caller would see.
class GraphMethodsTest : public testing::EmbeddedPython {};

TEST_F(GraphMethodsTest, DirectionNamesAreExactAndCaseSensitive) {
  EXPECT_EQ(parse_direction("Forward").value(), Direction::kForward);
  EXPECT_EQ(parse_direction("Reverse").value(), Direction::kReverse);
  EXPECT_EQ(parse_direction("Both").value(), Direction::kBoth);
  // Besides an unknown word, the list has wrong case and a trailing space, so a parser that
  // trimmed or folded case would fail here.
  for (const char* bad : {"forward", "BOTH", "", "Forward ", "Up"}) {
    PyResult<Direction> r = parse_direction(bad);
    ASSERT_FALSE(r.ok()) << bad;
    // restore() makes the error the interpreter's pending exception; PyErr_Fetch then takes it
    // back out and clears it, so the next round starts with none pending.
    std::move(r).error().restore();
    PyObject* type = nullptr;
    PyObject* value = nullptr;
    PyObject* tb = nullptr;
    PyErr_Fetch(&type, &value, &tb);
    // A fetched value need not be an exception instance yet; normalizing makes it one before its
    // text is compared.
    PyErr_NormalizeException(&type, &value, &tb);
    EXPECT_TRUE(PyErr_GivenExceptionMatches(type, PyExc_ValueError)) << bad;
    EXPECT_EQ(testing::str_of(value),
              "invalid direction '" + std::string(bad) + "': expected 'Forward', 'Reverse', or 'Both'");
    // PyErr_Fetch handed over these references. The X form is needed because tb may be null.
    Py_XDECREF(type);
    Py_XDECREF(value);
    Py_XDECREF(tb);
  }
}

TEST_F(GraphMethodsTest, NodeDictHasTheTwelveKeysInOrder) {
  GraphNode node;
  // An id above 64 bits shows that the conversion does not cut it down to a machine word.
  node.id = (static_cast<NodeId>(1) << 100) + 3;
  node.edges = {GraphEdge{7, "knows", 10, 0.5f, 0}, GraphEdge{8, "<unknown>", 11, 2.0f, 1}};
  node.vector_dims = 128;  // a packed form: dims without plain floats
  node.fields.emplace("content", FieldValue::string("hi"));
  node.fields.emplace("a", FieldValue::integer(-4));
  node.last_accessed = 1234;
  node.confidence_score = 0.1f;
  node.importance = 2.0f;
  // Above 2147483647, so a conversion through a signed 32-bit integer would show up as a negative
  // number.
  node.hits = 4000000000u;
  node.epoch = 9;
  node.tier = Tier::kCold;
  node.is_alive = false;
  PyResult<PyRef> dict = graph_node_to_dict(node);
  ASSERT_TRUE(dict.ok());
  set_global("d", dict->get());
  EXPECT_TRUE(truth(
      "list(d) == ['id', 'confidence_score', 'importance', 'hits', 'last_accessed', 'epoch', 'tier', "
      "'is_alive', 'vector', 'vector_dims', 'fields', 'edges']"));
  EXPECT_TRUE(truth("d['id'] == 2**100 + 3"));
  // 0.1f is not exactly 0.1; widening it to double gives 0.10000000149011612, the value Python
  // must see.
  EXPECT_TRUE(truth("d['confidence_score'] == 0.10000000149011612 and d['importance'] == 2.0"));
  EXPECT_TRUE(truth("d['hits'] == 4000000000 and d['last_accessed'] == 1234 and d['epoch'] == 9"));
  EXPECT_TRUE(truth("d['tier'] == 'Cold' and d['is_alive'] is False"));
  EXPECT_TRUE(truth("d['vector'] is None and d['vector_dims'] == 128"));
  // "content" was added first but "a" is expected first: the fields come out ordered by name.
  EXPECT_TRUE(truth("list(d['fields'].items()) == [('a', -4), ('content', 'hi')]"));
  EXPECT_TRUE(truth("d['edges'] == [(7, 'knows', 0.5), (8, '<unknown>', 2.0)]"));

  // The second pass covers the other branches: plain floats present and no edges. 1.5 and -0.25
  // are exact in binary, so they compare without rounding.
  node.tier = Tier::kHot;
  node.vector = std::vector<float>{1.5f, -0.25f};
  node.edges.clear();
  dict = graph_node_to_dict(node);
  ASSERT_TRUE(dict.ok());
  set_global("d", dict->get());
  EXPECT_TRUE(truth("d['tier'] == 'Hot' and d['vector'] == [1.5, -0.25] and d['edges'] == []"));
}

// Two members of summary 500 and one of 600 in the archive partition, then
// the recovery from Python on the reopened directory.
TEST_F(GraphMethodsTest, RecoversArchivedNodesAsNodeDicts) {
  zv::testing::TempDir dir;
  const std::string path = dir.path() + "/db";
  {
    // The writer lives in its own block and is closed at its end, before Python opens the same
    // directory.
    Config config;
    config.storage_path = path;
    auto opened = EmbeddedDb::open_with_config(config);
    ASSERT_TRUE(opened.ok()) << opened.error().message();
    EmbeddedDb db = std::move(opened).value();
    auto engine = db.engine();
    ASSERT_TRUE(engine.ok());
    // Edges store the label's number, so the text has to be interned before the nodes are encoded.
    const uint32_t belonged = *(*engine)->intern_label("belonged_to");
    auto archived = [&](NodeId id, NodeId summary) {
      EngineNode n = EngineNode::create(id);
      // The archived copy has flags 0, yet the checks below expect the recovered nodes to be
      // alive.
      n.flags = 0;
      n.set_field("k", FieldValue::integer(static_cast<int64_t>(id)));
      n.edges.push_back(NodeEdge{summary, belonged, 1.0f, false, 10});
      std::string out;
      BinaryWriter w(&out);
      encode_node(w, n);
      return out;
    };
    // The keys run against the id order: 9 is under "a" and 4 under "b". The expected result [9,
    // 4] therefore follows the keys.
    ASSERT_TRUE((*engine)->kv_put(Partition::kTombstoneStorage, "a", archived(9, 500)).ok());
    ASSERT_TRUE((*engine)->kv_put(Partition::kTombstoneStorage, "b", archived(4, 500)).ok());
    ASSERT_TRUE((*engine)->kv_put(Partition::kTombstoneStorage, "c", archived(2, 600)).ok());
    // Drops the test's own hold on the engine before the database is closed.
    engine->reset();
    ASSERT_TRUE(db.close().ok());
  }
  set_global("path", PyRef::steal(PyUnicode_FromString(path.c_str())).get());
  // Recovery is called once through c.wiki and once on the client itself. Summary 501 has no
  // members, so it must give an empty list and not an error.
  exec("import dozudaz_id\n"
       "c = dozudaz_id.connect(path)\n"
       "got = c.wiki.recover_archived_nodes('+500')\n"
       "none = c.recover_archived_nodes('501')\n"
       "after = c.get_node(9)\n"
       "c.close()\n");
  EXPECT_TRUE(truth("[n['id'] for n in got] == [9, 4]"));
  // get_node(9) finds the node after recovery, so it was put back among the stored nodes and not
  // just returned.
  EXPECT_TRUE(truth("all(list(n) == list(after) for n in got)"));
  EXPECT_TRUE(truth("[n['fields'] for n in got] == [{'k': 9}, {'k': 4}]"));
  EXPECT_TRUE(truth("all(n['edges'] == [(500, 'belonged_to', 1.0)] and n['is_alive'] for n in got)"));
  EXPECT_TRUE(truth("none == [] and after['fields'] == {'k': 9}"));
}

}  // namespace
}  // namespace zv::py
