/*
 * Turns a sentence into one vector through an ONNX Runtime session and compares such vectors by
 * their cosine. Construction builds the runtime objects in order, checks the session's inputs and
 * output, and loads the tokenizer last; a throw on the way releases what exists so far. embed()
 * passes the text through normalise(), the tokenizer and the token limit, runs the ids with a mask
 * of ones, and copies the output after checking it. Failed runtime calls become exceptions through
 * check(). embed() and similarity() share one mutex, while encode() takes none.
 */
#include "larkspur-embeddings/sentence_embedding_model.h"

#include <cmath>
#include <limits>
#include <stdexcept>
#include <string_view>

#include "bin-tokenizer/bin_tokenizer.h"
#include "larkspur-utils/string_utils.h"
#include "ort-utils/ort_api.h"
#include "ort-utils/ort_query.h"
#include "ort-utils/ort_session.h"

namespace larkspur {
namespace {

const char* const kSpaceMarker = "\xe2\x96\x81";  // U+2581
const char* const kInputIds = "input_ids";
const char* const kAttentionMask = "attention_mask";
const char* const kOutput = "sentence_embedding";

void check(const OrtApi* api, OrtStatus* status) {
  if (status == nullptr) return;
  // The message belongs to the status, so it is copied before the status is released.
  std::string message = api->GetErrorMessage(status);
  api->ReleaseStatus(status);
  throw std::runtime_error(message);
}

// Carries the API table because values can only be released through it. unique_ptr does not call
// the deleter for a null pointer.
struct ValueDeleter {
  const OrtApi* api;
  void operator()(OrtValue* v) const { api->ReleaseValue(v); }
};
using ValuePtr = std::unique_ptr<OrtValue, ValueDeleter>;

// Must list the same characters as the find_last_of() call in normalise(), or the cut and the
// collapsing would disagree on where words end.
bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

// Whether byte `at` starts a UTF-8 character (is not a continuation byte).
bool starts_character(std::string_view text, size_t at) {
  // Continuation bytes have the form 10xxxxxx: 0x96 & 0xC0 is 0x80, while a lead byte such as 0xE2
  // gives 0xC0. The end of the text counts as a boundary.
  return at >= text.size() || (static_cast<unsigned char>(text[at]) & 0xC0) != 0x80;
}

// The text as the tokenizer sees it: runs of white space as one space, one space in front,
// none at the end, at most kMaxSentenceBytes of the original cut after a whole word.
std::string normalise(std::string_view sentence) {
  if (sentence.size() > SentenceEmbeddingModel::kMaxSentenceBytes) {
    size_t cut = SentenceEmbeddingModel::kMaxSentenceBytes;
    while (cut > 0 && !starts_character(sentence, cut)) --cut;
    // The search includes the byte at cut itself, so a word that ends exactly at the limit is kept
    // whole.
    const size_t word_end = sentence.find_last_of(" \t\n\r\f\v", cut);
    // Without white space to cut at, or with it only at byte 0, where nothing would be left, the
    // cut stays at the character boundary found above.
    if (word_end != std::string_view::npos && word_end > 0) cut = word_end;
    sentence = sentence.substr(0, cut);
  }
  std::string out;
  out.reserve(sentence.size() + 1);
  // Starting as true puts the space before the first word. A space is written only once another
  // character follows, so "  yes\t\n please  " becomes " yes please" and white space alone becomes
  // an empty string.
  bool pending_space = true;
  for (char c : sentence) {
    if (is_space(c)) {
      pending_space = true;
      continue;
    }
    if (pending_space) out.push_back(' ');
    pending_space = false;
    out.push_back(c);
  }
  return out;
}

}  // namespace

float cosine_similarity(const float* a, const float* b, uint64_t count) noexcept {
  // Four running sums each, so the additions do not wait on one another.
  double dot[4] = {0, 0, 0, 0}, na[4] = {0, 0, 0, 0}, nb[4] = {0, 0, 0, 0};
  uint64_t i = 0;
  // Value i + k always goes to sum k. With a count of 5 this loop runs once and the tail loop adds
  // the fifth value to sum 0.
  for (; i + 4 <= count; i += 4) {
    for (int k = 0; k < 4; ++k) {
      const double x = a[i + k];
      const double y = b[i + k];
      dot[k] += x * y;
      na[k] += x * x;
      nb[k] += y * y;
    }
  }
  for (; i < count; ++i) {
    const double x = a[i];
    const double y = b[i];
    dot[0] += x * y;
    na[0] += x * x;
    nb[0] += y * y;
  }
  const double d = (dot[0] + dot[1]) + (dot[2] + dot[3]);
  const double norms = std::sqrt((na[0] + na[1]) + (na[2] + na[3])) * std::sqrt((nb[0] + nb[1]) + (nb[2] + nb[3]));
  // The largest float squares to about 1.2e77, far below the limit of double, so a total that is
  // not finite comes from an input that is not finite.
  if (!std::isfinite(d) || !std::isfinite(norms)) return std::numeric_limits<float>::quiet_NaN();
  if (norms == 0) return 0.0f;
  return static_cast<float>(d / norms);
}

SentenceEmbeddingModel::SentenceEmbeddingModel(const std::string& folder, const std::string& model_file) {
  api_ = ort_api();
  // Thrown outside the try block, since nothing has been created yet that would need releasing.
  if (api_ == nullptr) throw std::runtime_error("ONNX Runtime does not serve API version 23");
  try {
    check(api_, ort_create_env(api_, ORT_LOGGING_LEVEL_WARNING, "LarkspurEmbedding", &env_));
    check(api_, api_->CreateCpuMemoryInfo(OrtDeviceAllocator, OrtMemTypeDefault, &memory_info_));
    check(api_, api_->CreateSessionOptions(&options_));
    ort_maybe_force_single_thread(api_, options_);
    ort_configure_ort_file_session(api_, options_);
    const std::string model_path = append_path_component(folder, model_file);
    if (ort_session_from_path(api_, env_, options_, model_path.c_str(), &session_, &mapped_, &mapped_size_) != 0) {
      throw std::runtime_error("cannot open the model " + model_path);
    }
    // Needs the open session, and runs before the tokenizer is loaded, so a model with wrong
    // inputs is reported first.
    check_contract();
    tokenizer_ = std::make_unique<BinTokenizer>(append_path_component(folder, "tokenizer.bin").c_str(), kSpaceMarker,
                                                BinTokenizerEncoding::BytePair);
  } catch (...) {
    // The destructor does not run for an object whose constructor throws, so the partly built
    // state is released here.
    release();
    throw;
  }
}

SentenceEmbeddingModel::~SentenceEmbeddingModel() { release(); }

// Serves both the destructor and a failed constructor, so any of the pointers may still be null.
// The session goes before the mapping it was opened with, and the environment goes last.
void SentenceEmbeddingModel::release() noexcept {
  tokenizer_.reset();
  if (session_ != nullptr) api_->ReleaseSession(session_);
  session_ = nullptr;
  ort_unmap_model(mapped_, mapped_size_);
  mapped_ = nullptr;
  if (options_ != nullptr) api_->ReleaseSessionOptions(options_);
  options_ = nullptr;
  if (memory_info_ != nullptr) api_->ReleaseMemoryInfo(memory_info_);
  memory_info_ = nullptr;
  if (env_ != nullptr) api_->ReleaseEnv(env_);
  env_ = nullptr;
}

void SentenceEmbeddingModel::check_contract() {
  OrtAllocator* allocator = nullptr;
  check(api_, api_->GetAllocatorWithDefaultOptions(&allocator));
  auto name_of = [&](bool input, size_t index) {
    char* raw = nullptr;
    check(api_, input ? api_->SessionGetInputName(session_, index, allocator, &raw)
                      : api_->SessionGetOutputName(session_, index, allocator, &raw));
    std::string name = raw ? raw : "";
    // The runtime allocated the name with this allocator, so it goes back there once it has been
    // copied.
    if (raw) check(api_, api_->AllocatorFree(allocator, raw));
    return name;
  };
  size_t inputs = 0;
  check(api_, api_->SessionGetInputCount(session_, &inputs));
  bool ids = false, mask = false;
  for (size_t i = 0; i < inputs; ++i) {
    const std::string name = name_of(true, i);
    const bool known = name == kInputIds || name == kAttentionMask;
    // embed() feeds exactly two inputs, so a third one could never be given a value.
    if (!known) throw std::runtime_error("the model has an unexpected input \"" + name + "\"");
    if (ort_get_input_type(api_, session_, i) != ONNX_TENSOR_ELEMENT_DATA_TYPE_INT64) {
      throw std::runtime_error("the model's input \"" + name + "\" is not int64");
    }
    (name == kInputIds ? ids : mask) = true;
  }
  if (!ids || !mask) throw std::runtime_error("the model needs the inputs input_ids and attention_mask");
  size_t outputs = 0;
  check(api_, api_->SessionGetOutputCount(session_, &outputs));
  for (size_t i = 0; i < outputs; ++i) {
    // Further outputs are allowed because embed() asks for this one by name. Its type and shape
    // are checked on each run.
    if (name_of(false, i) == kOutput) return;
  }
  throw std::runtime_error("the model has no output sentence_embedding");
}

std::vector<int64_t> SentenceEmbeddingModel::encode(const std::string& sentence) const {
  const std::string text = normalise(sentence);
  if (text.empty()) return {};
  std::vector<int64_t> ids = tokenizer_->text_to_tokens<int64_t>(text);
  // resize() drops ids from the end, so the sentence's first tokens are the ones kept.
  if (ids.size() > kMaxTokens) ids.resize(kMaxTokens);
  return ids;
}

std::vector<float> SentenceEmbeddingModel::embed(const std::string& sentence) {
  std::lock_guard<std::mutex> hold(lock_);
  std::vector<int64_t> ids = encode(sentence);
  if (ids.empty()) throw std::invalid_argument("the sentence has no tokens");
  // One sentence is run at a time without padding, so each position counts.
  std::vector<int64_t> mask(ids.size(), 1);
  const int64_t shape[2] = {1, static_cast<int64_t>(ids.size())};
  // The tensor uses the vector's memory without copying it. ids and mask must therefore not be
  // resized before the run ends, and being declared first they are destroyed after the tensors.
  auto wrap = [&](std::vector<int64_t>& data) {
    OrtValue* value = nullptr;
    check(api_, api_->CreateTensorWithDataAsOrtValue(memory_info_, data.data(), data.size() * sizeof(int64_t), shape,
                                                     2, ONNX_TENSOR_ELEMENT_DATA_TYPE_INT64, &value));
    return ValuePtr(value, ValueDeleter{api_});
  };
  ValuePtr ids_value = wrap(ids);
  ValuePtr mask_value = wrap(mask);
  const char* input_names[2] = {kInputIds, kAttentionMask};
  const OrtValue* inputs[2] = {ids_value.get(), mask_value.get()};
  const char* output_names[1] = {kOutput};
  OrtValue* raw_output = nullptr;
  check(api_, ort_run(api_, session_, input_names, inputs, 2, output_names, 1, &raw_output, "embedding", false));
  // Owned from here on, so each of the checks below can throw without leaking the output.
  ValuePtr output(raw_output, ValueDeleter{api_});

  if (ort_get_value_type(api_, output.get()) != ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT) {
    throw std::runtime_error("the model's sentence_embedding is not float");
  }
  const std::vector<int64_t> dims = ort_get_value_shape(api_, output.get());
  // The rank is checked first because the next test reads dims[0] and dims[1].
  if (dims.size() != 2) {
    throw std::runtime_error("the model's sentence_embedding has rank " + std::to_string(dims.size()) + ", not 2");
  }
  if (dims[0] != 1 || dims[1] < 1) {
    throw std::runtime_error("the model's sentence_embedding has shape [" + std::to_string(dims[0]) + ", " +
                             std::to_string(dims[1]) + "], not one row of values");
  }
  void* raw_data = nullptr;
  check(api_, api_->GetTensorMutableData(output.get(), &raw_data));
  const float* data = static_cast<const float*>(raw_data);
  const size_t count = static_cast<size_t>(dims[1]);
  for (size_t i = 0; i < count; ++i) {
    if (!std::isfinite(data[i])) throw std::runtime_error("the model's sentence_embedding holds a value that is not finite");
  }
  // The data belongs to the output tensor, which is released on return, so the caller gets a copy.
  return std::vector<float>(data, data + count);
}

float SentenceEmbeddingModel::similarity(const float* a, const float* b, uint64_t count) {
  // The calculation uses no member, but the lock makes it wait for an embed() running on the same
  // model. The mutex is not recursive, so embed() must not call this.
  std::lock_guard<std::mutex> hold(lock_);
  return cosine_similarity(a, b, count);
}

}  // namespace larkspur
