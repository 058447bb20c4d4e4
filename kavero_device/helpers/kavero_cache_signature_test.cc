/*
 * Checks the recipe keys from three sides: pinned hash values, which guard keys already stored on
 * disk; tables of single changes, which show what each layer reacts to; and exact debug texts.
 * Most key tests describe a call with Spec, alter it and let Make build a signature over a
 * temporary op context. Others construct Call directly when they need particular inputs. Since a
 * signature copies what it reads, it can be compared after its context is gone.
 */
#include "kavero_device/helpers/kavero_cache_signature.h"

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "absl/container/flat_hash_set.h"
#include "gtest/gtest.h"
#include "tensorflow/core/framework/op_kernel.h"
#include "tensorflow/core/framework/tensor.h"
#include "tensorflow/core/framework/types.h"
#include "tensorflow/core/platform/env.h"
#include "tensorflow/core/platform/hash.h"

namespace kavero_cache {
namespace {

using tensorflow::Tensor;
using tensorflow::TensorShape;

// A one-dimensional tensor holding `values`.
template <typename T>
Tensor AsTensor(const std::vector<T>& values) {
  // The element type T selects the tensor's type, so the same numbers as int32_t and int64_t give
  // tensors with different types and bytes.
  Tensor t(tensorflow::DataTypeToEnum<T>::value,
           TensorShape({static_cast<int64_t>(values.size())}));
  auto flat = t.flat<T>();
  for (size_t i = 0; i < values.size(); ++i) flat(i) = values[i];
  return t;
}

// An op context over a list of input tensors, without a kernel.
struct Call {
  explicit Call(std::vector<Tensor> in) : inputs(std::move(in)) {
    // Builds a chain of pointers: values point into inputs, params points to values and device,
    // and the context is given params. The vector must therefore not be resized afterwards, and
    // the Call must outlive every use of ctx. As the last member, ctx is destroyed first, while
    // everything it refers to still exists.
    for (Tensor& t : inputs) values.emplace_back(&t);
    params.device = &device;
    params.inputs = &values;
    // The output count is passed explicitly because params names no kernel from which it could be
    // taken.
    ctx.reset(new tensorflow::OpKernelContext(&params, 0));
  }
  tensorflow::DeviceBase device{tensorflow::Env::Default()};
  std::vector<Tensor> inputs;
  tensorflow::gtl::InlinedVector<tensorflow::TensorValue, 4> values;
  tensorflow::OpKernelContext::Params params;
  std::unique_ptr<tensorflow::OpKernelContext> ctx;
};

// The lengths cover each path of StringHash: 1 and 7 use only the tail, 8 and 16 only whole words,
// 9 and 17 both, and 1000 bytes make 125 words. The comparison with std::hash holds where the
// build uses the 64-bit hash of libstdc++.
TEST(StringHashTest, MatchesTheStandardLibraryHash) {
  // The explicit length 5 keeps the leading zero byte, which would otherwise end the literal. The
  // bytes 0xff and 0x80 would expose a signed read of the tail.
  const std::string binary("\0\xff\x80\x01\x7f", 5);
  const std::vector<std::string> texts = {"",
                                          "a",
                                          "abcdefg",
                                          "abcdefgh",
                                          "abcdefghi",
                                          "0123456789abcdef",
                                          "0123456789abcdefX",
                                          binary,
                                          std::string(1000, '\xee')};
  for (const std::string& text : texts) {
    EXPECT_EQ(StringHash(text), std::hash<std::string>()(text)) << "length " << text.size();
  }
}

TEST(StringHashTest, FixedValues) {
  // Disk keys are built from these; a change here orphans every stored recipe.
  EXPECT_EQ(StringHash(""), 0x553e93901e462a6eull);
  // These 14 bytes pass through one whole word and a tail of six bytes, so the pinned value covers
  // both loops.
  EXPECT_EQ(StringHash("node-def-bytes"), 0x24639469dcfb3329ull);
}

TEST(ClusterDefSignatureTest, HashIsContentAndInputCountOnly) {
  const ClusterDefSignature def(2, "cluster_a", "node-def-bytes");
  // Pins StringHash and tensorflow::Hash64Combine together, since the hash is built from both.
  EXPECT_EQ(def.hash, 0x0aacce1dd51dfc1dull);
  EXPECT_EQ(ClusterDefSignature(2, "other", "node-def-bytes").hash, def.hash);
  EXPECT_NE(ClusterDefSignature(3, "cluster_a", "node-def-bytes").hash, def.hash);
  // Spells out the formula: the content hash is the seed and the input count, here 5, is combined
  // into it.
  EXPECT_EQ(ClusterDefSignature(5, "x", "").hash,
            tensorflow::Hash64Combine(0x553e93901e462a6eull, 5));
}

// A call of the base case: input 0 is a float [2, 3] device tensor, input 1 an int32 [4]
// host-memory tensor holding {1, 2, 3, 4}.
struct Spec {
  std::string name = "cluster_a";
  std::string func_def = "node-def-bytes";
  // Goes only into the def. The call that Make builds has two inputs whatever this says, so
  // changing it tests the static layer alone.
  int num_inputs = 2;
  // The elements are left unset. That is fine for a device input, of which only type and shape are
  // read; a tensor used as a host-memory input needs its values filled in, because they are
  // hashed.
  Tensor input0 = Tensor(tensorflow::DT_FLOAT, TensorShape({2, 3}));
  Tensor input1 = AsTensor<int32_t>({1, 2, 3, 4});
  absl::flat_hash_set<int> host_memory = {1};
  std::set<int64_t> reorderable;
  // Passed as the input_shapes map. A static call takes only the ranks from it, while a bucket
  // call also takes the shapes of inputs outside the bucket.
  InpTensorShapes ranks = {{0, TensorShape({2, 3})}};
  // Null means a static call.
  std::unique_ptr<tensorflow_kvu::DynamicBucketInfo::ResultShapes> result_shapes;
  // Applied to the built signature: variables information comes from the variables code.
  std::function<void(ClusterFamilySignature&)> vars;
};

// The Call ends with this function, yet the returned signature stays valid because it holds copies
// of shapes and hashes, not references to tensors.
ClusterSignature Make(const Spec& spec) {
  Call call({spec.input0, spec.input1});
  ClusterSignature s(ClusterDefSignature(spec.num_inputs, spec.name, spec.func_def), call.ctx.get(),
                     spec.host_memory, spec.reorderable, nullptr, &spec.ranks,
                     spec.result_shapes.get());
  // Editing the finished family works because the functors compute the hash on request from the
  // current fields. Only def_hash is stored, and these edits leave it alone.
  if (spec.vars) spec.vars(s.family);
  return s;
}

// A bucket for input 1 alone, ranging from [4] to [8]. The signature finds the bucket's inputs by
// their keys in min_shapes, so index 1 is what removes that input from the listed shapes. With
// is_dynamic false the constructor ignores the whole object.
tensorflow_kvu::DynamicBucketInfo::ResultShapes Bucket(bool is_dynamic) {
  using corvane_helpers::shape_types::shape_t;
  tensorflow_kvu::DynamicBucketInfo::ResultShapes shapes;
  const uint32_t min_dims[] = {4};
  const uint32_t max_dims[] = {8};
  shapes.min_shapes[1] = TensorShape({4});
  shapes.max_shapes[1] = TensorShape({8});
  shapes.dynamic_shapes[1] = {shape_t(1, min_dims, 1), shape_t(1, max_dims, 1)};
  shapes.is_dynamic = is_dynamic;
  return shapes;
}

TEST(ClusterSignatureTest, FixedHashOfABaseCall) {
  Spec spec;
  // Without host-memory inputs no tensor contents are hashed, so the unset elements of the new
  // input 1 cannot disturb the pinned values.
  spec.host_memory = {};
  spec.input1 = Tensor(tensorflow::DT_INT32, TensorShape({4}));
  spec.reorderable = {1};
  const ClusterSignature s = Make(spec);
  // After the def's hash the family adds the alias count 0, the rank 2 of input 0 and the
  // reorderable output 1, in that order.
  EXPECT_EQ(ClusterFamilySignature::Hash()(s.family), 0x16d1200d79098c68ull);
  EXPECT_EQ(ClusterFamilySignature::HashWithName()(s.family), 0x085a132d1099223cull);
  // Continues from the family hash with 1, 2, 2, 3 for the float [2, 3] input and 3, 1, 4 for the
  // int32 [4] input.
  EXPECT_EQ(ClusterSignature::Hash()(s), 0x790dc60dda8b74aaull);

  // The rest of the spec stays as it was, so the family is the same and only the cluster layer
  // changes.
  spec.result_shapes.reset(new tensorflow_kvu::DynamicBucketInfo::ResultShapes(Bucket(true)));
  const ClusterSignature bucket = Make(spec);
  EXPECT_EQ(bucket.result_shapes_hash, 0xc71896c36fa496a1ull);
  // Input 1 is the bucket's; input 0, outside it, keys the recipe by its type and shape before
  // the bucket's hash: float (1), rank 2, [2, 3].
  ASSERT_EQ(bucket.input_shapes.size(), 1u);
  EXPECT_EQ(bucket.input_shapes[0].input_number, 0);
  uint64_t h = ClusterFamilySignature::Hash()(bucket.family);
  for (uint64_t v : {1, 2, 2, 3}) h = tensorflow::Hash64Combine(h, v);
  EXPECT_EQ(ClusterSignature::Hash()(bucket), tensorflow::Hash64Combine(h, 0xc71896c36fa496a1ull));
}

// A bucket's key: the bucket stands for the shapes of its own inputs, every other input keys
// the recipe with its own shape, so two clusters (or two calls of one) that differ only in a
// static operand, a filter say, never share a bucket recipe.
TEST(ClusterSignatureTest, BucketKeysNameTheShapesOfTheInputsOutsideTheBucket) {
  const struct {
    const char* name;
    std::function<void(Spec&)> change;
    bool same_key;
  } cases[] = {
      {"unchanged", [](Spec&) {}, true},
      {"the bucket's input at another size inside the bucket",
       [](Spec& s) { s.input1 = Tensor(tensorflow::DT_INT32, TensorShape({6})); }, true},
      {"another shape of the static input",
       [](Spec& s) {
         // The tensor and its map entry must change together. In a bucket call the map's shape
         // wins, so changing the tensor alone would leave [2, 3] in the key.
         s.input0 = Tensor(tensorflow::DT_FLOAT, TensorShape({2, 5}));
         s.ranks = {{0, TensorShape({2, 5})}};
       },
       false},
      {"another type of the static input",
       [](Spec& s) {
         // The map entry stays, which shows that the type is read from the tensor even when the
         // shape comes from the map.
         s.input0 = Tensor(tensorflow::DT_BFLOAT16, TensorShape({2, 3}));
       },
       false},
      // A host-memory shape input stands in the call's shapes with its values as a shape.
      {"the static input given as values of another shape",
       [](Spec& s) {
         // The rank is still 2, so the family does not change; the key differs only through the
         // shape taken from the map.
         s.ranks = {{0, TensorShape({3, 3})}};
       },
       false},
  };
  // Must run before a case's change, since it sets input1 itself and would overwrite a change made
  // earlier.
  auto as_bucket_call = [](Spec& s) {
    s.host_memory = {};
    s.input1 = Tensor(tensorflow::DT_INT32, TensorShape({4}));
    s.result_shapes.reset(new tensorflow_kvu::DynamicBucketInfo::ResultShapes(Bucket(true)));
  };
  Spec base_call;
  as_bucket_call(base_call);
  const ClusterSignature base = Make(base_call);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Spec spec;
    as_bucket_call(spec);
    c.change(spec);
    const ClusterSignature s = Make(spec);
    EXPECT_EQ(s == base, c.same_key);
    // An expected difference in hash is a stable check here, because the hash functions are fixed
    // and do not vary from run to run.
    EXPECT_EQ(ClusterSignature::Hash()(s) == ClusterSignature::Hash()(base), c.same_key);
  }
}

// The flags give the expected result for the whole key and for its family. A changed family
// implies a changed key, so the pair true, false cannot occur.
struct LayerCase {
  const char* name;
  std::function<void(Spec&)> change;
  bool same_key;
  bool same_family;
};

TEST(ClusterSignatureTest, OneChangedLayerMisses) {
  const std::vector<LayerCase> cases = {
      {"unchanged", [](Spec&) {}, true, true},
      {"other def name", [](Spec& s) { s.name = "cluster_b"; }, true, true},
      {"other host-memory index set without inputs",
       [](Spec& s) {
         // Index 7 lies beyond the call's two inputs, so it adds no hash. It is still kept in
         // host_memory_inputs, which takes no part in the key.
         s.host_memory = {1, 7};
       },
       true, true},
      {"non-dynamic result shapes",
       [](Spec& s) {
         s.result_shapes.reset(new tensorflow_kvu::DynamicBucketInfo::ResultShapes(Bucket(false)));
       },
       true, true},
      {"function content", [](Spec& s) { s.func_def = "node-def-bytes2"; }, false, false},
      {"input count", [](Spec& s) { s.num_inputs = 3; }, false, false},
      {"host-memory value",
       [](Spec& s) {
         s.input1 = AsTensor<int32_t>({1, 2, 3, 5});
       },
       false, false},
      {"host-memory type",
       [](Spec& s) {
         // The shape is still [4]; the type and the raw bytes are what change.
         s.input1 = AsTensor<int64_t>({1, 2, 3, 4});
       },
       false, false},
      {"input shape",
       [](Spec& s) {
         // The map still gives [2, 3] for input 0. Its rank keeps the family equal, while the
         // static key sees the tensor's own [3, 2].
         s.input0 = Tensor(tensorflow::DT_FLOAT, TensorShape({3, 2}));
       },
       false, true},
      {"input type",
       [](Spec& s) {
         s.input0 = Tensor(tensorflow::DT_INT32, TensorShape({2, 3}));
       },
       false, true},
      {"input ranks",
       [](Spec& s) {
         // Only the map changes, from rank 2 to rank 1. The tensor is still [2, 3], so the
         // difference arises in the family and reaches the key from there.
         s.ranks = {{0, TensorShape({6})}};
       },
       false, false},
      {"reorderable outputs", [](Spec& s) { s.reorderable = {0}; }, false, false},
      {"variable shape",
       [](Spec& s) {
         s.vars = [](ClusterFamilySignature& f) {
           f.variable_shapes.push_back({2, tensorflow::DT_FLOAT, TensorShape({5})});
         };
       },
       false, false},
      {"alias count",
       [](Spec& s) { s.vars = [](ClusterFamilySignature& f) { f.tensor_alias_info.first = 1; }; },
       false, false},
      {"dynamic bucket",
       [](Spec& s) {
         // Input 1 is already left out as a host-memory input, and input 0 has the same shape in
         // the map as in the tensor. The listed shapes therefore match the base, and the bucket's
         // hash alone separates the keys.
         s.result_shapes.reset(new tensorflow_kvu::DynamicBucketInfo::ResultShapes(Bucket(true)));
       },
       false, true},
  };
  const ClusterSignature base = Make(Spec());
  for (const LayerCase& c : cases) {
    SCOPED_TRACE(c.name);
    Spec spec;
    c.change(spec);
    const ClusterSignature s = Make(spec);
    EXPECT_EQ(s == base, c.same_key);
    EXPECT_EQ(ClusterSignature::Hash()(s) == ClusterSignature::Hash()(base), c.same_key);
    EXPECT_EQ(s.family == base.family, c.same_family);
    const ClusterFamilySignature::Hash family_hash;
    EXPECT_EQ(family_hash(s.family) == family_hash(base.family), c.same_family);
  }
}

// Differences that equality sees but the hash leaves out on purpose: they collide in the hash
// and must still be told apart.
TEST(ClusterSignatureTest, EqualityIsStricterThanTheHash) {
  const std::vector<std::pair<const char*, std::function<void(ClusterFamilySignature&)>>> cases = {
      {"alias pair contents",
       [](ClusterFamilySignature& f) {
         // Still one buffer and one pair, as in the base signature; only first_index moves from 1
         // to 0.
         f.tensor_alias_info = {1, {{0, 3, false, true}}};
       }},
      {"variable input number", [](ClusterFamilySignature& f) {
         f.variable_shapes = {{4, tensorflow::DT_FLOAT, TensorShape({5})}};
       }}};
  Spec a_spec;
  a_spec.vars = [](ClusterFamilySignature& f) {
    f.tensor_alias_info = {1, {{1, 3, false, true}}};
    f.variable_shapes = {{2, tensorflow::DT_FLOAT, TensorShape({5})}};
  };
  const ClusterSignature a = Make(a_spec);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.first);
    // Starting from a copy means that each case differs from a in the one field it replaces.
    ClusterSignature b = a;
    c.second(b.family);
    EXPECT_EQ(ClusterSignature::Hash()(a), ClusterSignature::Hash()(b));
    EXPECT_FALSE(a == b);
  }
}

TEST(ClusterSignatureTest, HostMemoryInputs) {
  // A resource handle in host memory never changes the key.
  Call with_resource({Tensor(tensorflow::DT_FLOAT, TensorShape({2})),
                      Tensor(tensorflow::DT_RESOURCE, TensorShape({}))});
  const ClusterDefSignature def(2, "c", "f");
  // The null vars, input shapes and result shapes are all permitted and leave their parts of the
  // key empty.
  const ClusterSignature s(def, with_resource.ctx.get(), {1}, {}, nullptr, nullptr, nullptr);
  EXPECT_TRUE(s.family.host_memory_input_hashes.empty());
  // A host-memory input gives no input shape, whatever its shape.
  ASSERT_EQ(s.input_shapes.size(), 1u);
  EXPECT_EQ(s.input_shapes[0].input_number, 0);
}

// The lists of a signature are kept inline up to a few entries; longer ones (more inputs than
// that) must key and print alike.
TEST(ClusterSignatureTest, InputListsOfAnyLengthKeyAndPrintInInputOrder) {
  struct Case {
    absl::flat_hash_set<int> host_memory;
    // The expected text, with a space after each index as DebugString writes it.
    std::string listed;
  } cases[] = {
      {{}, ""}, {{1}, "1 "}, {{5, 0, 3}, "0 3 5 "}, {{6, 5, 4, 3, 2, 1, 0}, "0 1 2 3 4 5 6 "}};
  // Nine inputs exceed the inline capacity of 4 for both kinds of list: the empty set gives nine
  // input shapes, and the set of seven gives seven value hashes.
  const int kInputs = 9;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.listed);
    // The seed shifts only the first element: with seed 100, input 2 holds {102, 2}. Every input
    // has shape [2], so two calls with different seeds differ in values alone.
    auto call_inputs = [&](int32_t seed) {
      std::vector<Tensor> in;
      for (int i = 0; i < kInputs; ++i) in.push_back(AsTensor<int32_t>({seed + i, i}));
      return in;
    };
    const ClusterDefSignature def(kInputs, "c", "f");
    // The inputs of a and b are equal but separately built, so their keys match only if no buffer
    // address enters them.
    Call a(call_inputs(0)), b(call_inputs(0)), other_values(call_inputs(100));
    const ClusterSignature sa(def, a.ctx.get(), c.host_memory, {}, nullptr, nullptr, nullptr);
    const ClusterSignature sb(def, b.ctx.get(), c.host_memory, {}, nullptr, nullptr, nullptr);
    const ClusterSignature so(def, other_values.ctx.get(), c.host_memory, {}, nullptr, nullptr,
                              nullptr);
    EXPECT_EQ(sa, sb);
    EXPECT_EQ(ClusterSignature::Hash()(sa), ClusterSignature::Hash()(sb));
    EXPECT_EQ(sa == so, c.host_memory.empty());  // only host-memory values enter the key
    EXPECT_EQ(sa.family.host_memory_input_hashes.size(), c.host_memory.size());
    // Every input is either hashed by value or listed by shape, so the two counts add up to nine;
    // three host-memory inputs leave six shapes.
    ASSERT_EQ(sa.input_shapes.size(), kInputs - c.host_memory.size());
    for (size_t k = 1; k < sa.input_shapes.size(); ++k) {
      EXPECT_LT(sa.input_shapes[k - 1].input_number, sa.input_shapes[k].input_number);
    }
    // The heading before the list and the newline after it make the search match the whole line,
    // so an extra or misplaced index fails.
    EXPECT_NE(sa.DebugString().find("HostMemory inputs indices:\n" + c.listed + "\n"),
              std::string::npos)
        << sa.DebugString();
  }
}

TEST(ClusterSignatureTest, HostMemoryValuesOfAnotherShapeMiss) {
  // [0, 1] as a vector and as a [1, 2] matrix: same bytes, but a kernel checks the shape.
  const ClusterDefSignature def(1, "c", "f");
  auto family_hash = [&def](const TensorShape& shape) {
    Tensor perm(tensorflow::DT_INT32, shape);
    perm.flat<int32_t>()(0) = 0;
    perm.flat<int32_t>()(1) = 1;
    Call call({perm});
    // The lambda returns the list by value, so it outlives the temporary signature and the call.
    return ClusterFamilySignature(def, call.ctx.get(), {0}, {}, nullptr, nullptr)
        .host_memory_input_hashes;
  };
  EXPECT_EQ(family_hash(TensorShape({2})), family_hash(TensorShape({2})));
  EXPECT_NE(family_hash(TensorShape({2})), family_hash(TensorShape({1, 2})));
}

TEST(ClusterSignatureTest, HostMemoryStringsAreHashedByContent) {
  // Long strings live outside the tensor buffer; equal texts in other buffers must hit and
  // different texts must miss.
  const std::string long_a(100, 'a');
  // Same length and same tensor shape as long_a, so only the characters can tell the two apart.
  const std::string long_b(100, 'b');
  const ClusterDefSignature def(1, "c", "f");
  auto family_hash = [&def](const std::string& text) {
    Call call({AsTensor<tensorflow::tstring>({tensorflow::tstring(text)})});
    return ClusterFamilySignature(def, call.ctx.get(), {0}, {}, nullptr, nullptr)
        .host_memory_input_hashes;
  };
  // Each call builds its own tensor, so equality here has to come from the text.
  EXPECT_EQ(family_hash(long_a), family_hash(long_a));
  EXPECT_NE(family_hash(long_a), family_hash(long_b));
}

TEST(ClusterFamilySignatureTest, NameEntersOnlyHashWithName) {
  Spec a_spec;
  Spec b_spec;
  b_spec.name = "cluster_b";
  const ClusterSignature a = Make(a_spec);
  const ClusterSignature b = Make(b_spec);
  EXPECT_EQ(ClusterFamilySignature::Hash()(a.family), ClusterFamilySignature::Hash()(b.family));
  EXPECT_TRUE(a.family == b.family);
  // The name is the only difference between the two specs, so it must account for the different
  // values.
  EXPECT_NE(ClusterFamilySignature::HashWithName()(a.family),
            ClusterFamilySignature::HashWithName()(b.family));
}

// With every optional part empty, the alias count 0 is the only step after the def's hash. The
// call still has two inputs, but their shapes belong to ClusterSignature and do not reach the
// family.
TEST(ClusterFamilySignatureTest, NoVariablesMeansOneCombineWithZero) {
  Spec spec;
  spec.host_memory = {};
  spec.ranks = {};
  const ClusterSignature s = Make(spec);
  EXPECT_EQ(s.family.tensor_alias_info.first, 0u);
  EXPECT_EQ(ClusterFamilySignature::Hash()(s.family),
            tensorflow::Hash64Combine(s.family.def_hash, 0));
}

TEST(TensorAliasInfoTest, Texts) {
  // The two pairs carry opposite flags, so a text that swapped the sides or their markers would
  // not match.
  const TensorAliasInfo info{2, {{0, 3, false, true}, {4, 1, true, false}}};
  EXPECT_EQ(TensorAliasInfoDebugString(info),
            "TensorAliasInfo {unique_pointers=2, aliases=[a0:v3, v4:a1]}");
  EXPECT_EQ(TensorAliasInfoDebugString({0, {}}), "TensorAliasInfo {unique_pointers=0, aliases=[]}");
  EXPECT_EQ(DebugString(info),
            "TensorAliasInfo: Unique pointers count: 2\n"
            "first_index:0, second_index: 3, first_is_var:0, second_is_var:1\n"
            "first_index:4, second_index: 1, first_is_var:1, second_is_var:0\n");
}

TEST(ClusterSignatureTest, DebugString) {
  Spec spec;
  spec.host_memory = {1};
  spec.reorderable = {0, 2};
  // Printed as "VariableShapeInfo", because the family writes "Variable" directly before the
  // ShapeInfo text. The entry's own newline and the one closing the section produce the blank line
  // expected below.
  spec.vars = [](ClusterFamilySignature& f) {
    f.variable_shapes = {{2, tensorflow::DT_FLOAT, TensorShape({5})}};
  };
  const ClusterSignature s = Make(spec);
  // Taken from the signature instead of being pinned, so this test depends on the layout of the
  // text and not on a hash value.
  const std::string hash = std::to_string(s.family.host_memory_input_hashes.at(0));
  EXPECT_EQ(s.DebugString(),
            "ClusterDefSignature DebugInfo\nNum inputs: 2\nFunc_def:\nnode-def-bytes\n"
            "Variable Shapes:\n"
            "VariableShapeInfo: input_number(2), dtype(1), shape([5])\n\n"
            "HostMemory inputs indices:\n1 \n"
            "HostMemory inputs hashes:\n" +
                hash +
                " \n"
                "Reorderable output indices:\n0 2 \n"
                "TensorAliasInfo: Unique pointers count: 0\n"
                "Input shapes ranks:\n2 \n"
                "Input shapes:\n"
                "ShapeInfo: input_number(0), dtype(1), shape([2,3])\n");
}

}  // namespace
}  // namespace kavero_cache
