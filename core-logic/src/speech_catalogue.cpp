/*
 * Holds the built-in list of speech model sets, with the sizes, digests and server folders of
 * their files, and builds download addresses from a base the caller supplies. Sets and lists are
 * created on first use as function-local statics and handed out by reference or pointer, so
 * callers do not own them. The ParakeetVariant entries use the same ids and folders as the
 * matching AccurateModelSet entries, and the two have to be kept in step by hand.
 */
#include "quillet/speech_catalogue.h"

#include <numeric>

#include "model_digests.h"
#include "quillet/sha256.h"
#include "quillet/text.h"

namespace quillet {
namespace {

struct Entry {
  // Path below the set's folder; it may contain subfolders.
  const char* name;
  std::int64_t bytes;
};

// Files of a set, with the digests the build was given for their place on the server.
std::vector<ModelFile> files(std::string_view serverDir, std::initializer_list<Entry> entries) {
  std::vector<ModelFile> out;
  out.reserve(entries.size());
  for (const Entry& e : entries) {
    // Plain joining, so serverDir has to end in "/". The digest is looked up by the whole path,
    // which keeps files of the same name in different sets apart.
    std::string serverPath = std::string(serverDir) + e.name;
    out.push_back({e.name, e.bytes, built_in_digest(serverPath)});
  }
  return out;
}

std::int64_t sum(const std::vector<ModelFile>& files) {
  // The typed zero makes the running total 64 bits wide; a plain 0 would hold it in an int.
  return std::accumulate(files.begin(), files.end(), std::int64_t{0},
                         [](std::int64_t total, const ModelFile& f) { return total + f.bytes; });
}

ModelSet make_small_set(std::string id, std::string label, std::string dir, std::uint32_t arch,
                      std::initializer_list<Entry> entries) {
  // The set is made with an empty file list and filled afterwards. By then dir has been moved
  // from, so the next line has to read set.dir.
  ModelSet set{std::move(id), std::move(label), std::move(dir), {}, arch};
  // The prefix is not part of set.dir. SpeechModels::url adds the same one, and both must agree or
  // the digest would belong to another path than the one downloaded.
  set.files = files("larkspur/" + set.dir, entries);
  return set;
}

AccurateModelSet make_accurate_set(std::string id, std::string folder, std::string remoteDir,
                                 std::optional<std::string> revision,
                                 std::initializer_list<Entry> entries) {
  AccurateModelSet set{std::move(id), std::move(folder), std::move(remoteDir), {},
                       std::move(revision)};
  // Here remote_dir is already the full server folder, so no prefix is added. The parameter was
  // moved from above, hence the read from the set.
  set.files = files(set.remote_dir, entries);
  return set;
}

// The base followed by "/" (unless it ends in one) and `tail`, when the base is a URL
// that model files may be fetched from.
std::optional<Url> download_url(std::string_view base, std::string_view tail) {
  const auto parsed = Url::parse(base);
  // A relative address, or one with an empty host, cannot serve as a base.
  if (!parsed || !parsed->scheme() || !parsed->host() || parsed->host()->empty()) {
    return std::nullopt;
  }
  if (parsed->user()) return std::nullopt;
  const std::string scheme = to_lower(*parsed->scheme());
  const std::string host = to_lower(*parsed->host());
  // Plain http is accepted for these two hosts only, on any port; every other host needs https.
  const bool local = host == "localhost" || host == "127.0.0.1";
  if (scheme != "https" && !(scheme == "http" && local)) return std::nullopt;
  // The join works on text, so a path in the base is kept: a base ending in "/models" leads to
  // "/models/larkspur/" and so on, with or without its own final slash.
  std::string joined = parsed->text();
  if (joined.empty() || joined.back() != '/') joined += '/';
  joined += tail;
  // Parsed again, so a join that is not a valid URL also gives an empty result.
  return Url::parse(joined);
}

}  // namespace

std::optional<Url> AccurateModelSet::url(std::string_view base, const ModelFile& file) const {
  return download_url(base, remote_dir + file.name);
}

// For SpeechModels::speakers this is 1594080 + 6975920 = 8570000.
std::int64_t ModelSet::total_bytes() const { return sum(files); }
std::int64_t AccurateModelSet::total_bytes() const { return sum(files); }

namespace SpeechModels {

// Changing the folder or a file name here also changes the path its digest is looked up by.
const ModelSet& small() {
  static const ModelSet set = make_small_set(
      "small_streaming", "Smaller", "small-streaming-en/quantized_26_07_30/", 4,
      {{"adapter.ort", 2870368},
       {"cross_kv.ort", 5356536},
       {"decoder_kv.ort", 81878600},
       {"encoder.ort", 44148576},
       {"frontend.ort", 30984520},
       {"streaming_config.json", 512},
       {"tokenizer.bin", 249974}});
  return set;
}

// Kept out of all(), so model() does not return this set even when asked for its id.
const ModelSet& speakers() {
  static const ModelSet set =
      make_small_set("speakers", "Speaker identification", "diarization-community1/", 0,
                   {{"segmentation.ort", 1594080}, {"embedding.ort", 6975920}});
  return set;
}

// Holds a copy of small(), so the same set exists at two addresses; compare sets by id and not by
// address.
const std::vector<ModelSet>& all() {
  static const std::vector<ModelSet> sets{small()};
  return sets;
}

// Always gives a set: a missing or unknown id falls back to small(). A caller who must tell an
// unknown id apart has to compare the id of the result.
const ModelSet& model(std::optional<std::string_view> id) {
  if (id) {
    for (const ModelSet& set : all()) {
      if (set.id == *id) return set;
    }
  }
  return small();
}

std::optional<Url> url(std::string_view base, const ModelSet& set, const ModelFile& file) {
  return download_url(base, "larkspur/" + set.dir + file.name);
}

// Hashes the contents of a file, unlike quillet::sha256_hex, which hashes the bytes it is handed.
std::optional<std::string> sha256_hex(const std::filesystem::path& file, std::error_code& error) {
  return sha256_hex_of_file(file, error);
}

}  // namespace SpeechModels

namespace AccurateModels {

// The second argument is the folder without a final slash, which ParakeetVariant::v2 repeats; the
// third is the server folder and needs its slash.
const AccurateModelSet& parakeet_v2() {
  static const AccurateModelSet set = make_accurate_set(
      "parakeet_tdt_v2", "parakeet-tdt-0.6b-v2", "parakeet/coreml-tdt-0.6b-v2-ee09c56/",
      std::nullopt,
      {{"Decoder.mlmodelc/analytics/coremldata.bin", 243},
       {"Decoder.mlmodelc/coremldata.bin", 554},
       {"Decoder.mlmodelc/metadata.json", 3427},
       {"Decoder.mlmodelc/model.mil", 13106},
       {"Decoder.mlmodelc/weights/weight.bin", 14429952},
       {"Encoder.mlmodelc/analytics/coremldata.bin", 243},
       {"Encoder.mlmodelc/coremldata.bin", 485},
       {"Encoder.mlmodelc/metadata.json", 2926},
       {"Encoder.mlmodelc/model.mil", 959769},
       {"Encoder.mlmodelc/weights/weight.bin", 445187200},
       {"JointDecision.mlmodelc/analytics/coremldata.bin", 243},
       {"JointDecision.mlmodelc/coremldata.bin", 534},
       {"JointDecision.mlmodelc/metadata.json", 2936},
       {"JointDecision.mlmodelc/model.mil", 9722},
       {"JointDecision.mlmodelc/weights/weight.bin", 3453388},
       {"Preprocessor.mlmodelc/analytics/coremldata.bin", 243},
       {"Preprocessor.mlmodelc/coremldata.bin", 494},
       {"Preprocessor.mlmodelc/metadata.json", 2974},
       {"Preprocessor.mlmodelc/model.mil", 27166},
       {"Preprocessor.mlmodelc/weights/weight.bin", 298880},
       {"parakeet_vocab.json", 18762}});
  return set;
}

// The encoder and joint folders have other names than in v2, which is why ParakeetVariant carries
// those two names as fields.
const AccurateModelSet& parakeet_v3() {
  static const AccurateModelSet set = make_accurate_set(
      "parakeet_tdt_v3", "parakeet-tdt-0.6b-v3", "parakeet/coreml-tdt-0.6b-v3-7dd20fe/",
      std::nullopt,
      {{"Decoder.mlmodelc/analytics/coremldata.bin", 243},
       {"Decoder.mlmodelc/coremldata.bin", 554},
       {"Decoder.mlmodelc/metadata.json", 3427},
       {"Decoder.mlmodelc/model.mil", 13110},
       {"Decoder.mlmodelc/weights/weight.bin", 23604992},
       {"EncoderInt4.mlmodelc/analytics/coremldata.bin", 243},
       {"EncoderInt4.mlmodelc/coremldata.bin", 512},
       {"EncoderInt4.mlmodelc/metadata.json", 2954},
       {"EncoderInt4.mlmodelc/model.mil", 874445},
       {"EncoderInt4.mlmodelc/weights/weight.bin", 297912320},
       {"JointDecisionv3.mlmodelc/analytics/coremldata.bin", 243},
       {"JointDecisionv3.mlmodelc/coremldata.bin", 521},
       {"JointDecisionv3.mlmodelc/metadata.json", 3453},
       {"JointDecisionv3.mlmodelc/model.mil", 11775},
       {"JointDecisionv3.mlmodelc/weights/weight.bin", 12642764},
       {"Preprocessor.mlmodelc/analytics/coremldata.bin", 243},
       {"Preprocessor.mlmodelc/coremldata.bin", 486},
       {"Preprocessor.mlmodelc/metadata.json", 2841},
       {"Preprocessor.mlmodelc/model.mil", 28181},
       {"Preprocessor.mlmodelc/weights/weight.bin", 491072},
       {"parakeet_vocab.json", 151122}});
  return set;
}

// A different set from SpeechModels::speakers, with its own files and server folder. Of the sets
// in this namespace it is the one that carries a revision, whose first seven characters also end
// the folder name, so the two should change together.
const AccurateModelSet& speakers() {
  static const AccurateModelSet set = make_accurate_set(
      "parakeet_speakers", "speaker-diarization", "parakeet/coreml-speakers-df2625a/",
      "df2625ac79a7ac6b65ad868fee6d80f320da4232",
      {{"Embedding.mlmodelc/analytics/coremldata.bin", 243},
       {"Embedding.mlmodelc/coremldata.bin", 704},
       {"Embedding.mlmodelc/metadata.json", 2818},
       {"Embedding.mlmodelc/model.mil", 78432},
       {"Embedding.mlmodelc/weights/weight.bin", 13412288},
       {"FBank.mlmodelc/analytics/coremldata.bin", 243},
       {"FBank.mlmodelc/coremldata.bin", 853},
       {"FBank.mlmodelc/metadata.json", 3409},
       {"FBank.mlmodelc/model.mil", 15667},
       {"FBank.mlmodelc/weights/weight.bin", 1776896},
       {"LICENSE", 19759},
       {"NOTICE.md", 1925},
       {"PldaRho.mlmodelc/analytics/coremldata.bin", 243},
       {"PldaRho.mlmodelc/coremldata.bin", 763},
       {"PldaRho.mlmodelc/metadata.json", 2749},
       {"PldaRho.mlmodelc/model.mil", 7613},
       {"PldaRho.mlmodelc/weights/weight.bin", 200192},
       {"Segmentation.mlmodelc/analytics/coremldata.bin", 243},
       {"Segmentation.mlmodelc/coremldata.bin", 812},
       {"Segmentation.mlmodelc/metadata.json", 3410},
       {"Segmentation.mlmodelc/model.mil", 43063},
       {"Segmentation.mlmodelc/weights/weight.bin", 5959360},
       {"plda-parameters.json", 89416}});
  return set;
}

// A recogniser followed by the speaker set. The vector holds copies, so its elements are not the
// objects that parakeet_v3() and speakers() return.
const std::vector<AccurateModelSet>& parakeet_download() {
  static const std::vector<AccurateModelSet> sets{parakeet_v3(), speakers()};
  return sets;
}

// Differs from parakeet_download only in the recogniser, v2 in place of v3; the speaker set is the
// same.
const std::vector<AccurateModelSet>& mac_parakeet_download() {
  static const std::vector<AccurateModelSet> sets{parakeet_v2(), speakers()};
  return sets;
}

}  // namespace AccurateModels

// Filled by position, so the order of the values must follow the order of the fields. The encoder
// and joint names have to match folders listed in AccurateModels::parakeet_v2, because asr_files
// builds paths from them.
const ParakeetVariant& ParakeetVariant::v2() {
  static const ParakeetVariant variant{"parakeet_tdt_v2",  "parakeet-tdt-0.6b-v2",
                                       false,              "Encoder.mlmodelc",
                                       "JointDecision.mlmodelc", "NVIDIA Parakeet TDT 0.6B v2"};
  return variant;
}

const ParakeetVariant& ParakeetVariant::v3_int4_variant() {
  // The same rule ties these names to AccurateModels::parakeet_v3.
  static const ParakeetVariant variant{
      "parakeet_tdt_v3",          "parakeet-tdt-0.6b-v3", true, "EncoderInt4.mlmodelc",
      "JointDecisionv3.mlmodelc", "NVIDIA Parakeet TDT 0.6B v3, 4-bit"};
  return variant;
}

// Names one file from each of the four model folders and the vocabulary, not every file of the
// set. Paths start at the variant's folder, as in
// "parakeet-tdt-0.6b-v2/Encoder.mlmodelc/coremldata.bin". Preprocessor and Decoder are fixed
// because both variants use those names.
std::vector<std::string> ParakeetVariant::asr_files() const {
  const std::string base = folder + "/";
  return {base + "Preprocessor.mlmodelc/coremldata.bin", base + encoder + "/coremldata.bin",
          base + "Decoder.mlmodelc/coremldata.bin", base + joint + "/coremldata.bin",
          base + "parakeet_vocab.json"};
}

namespace ParakeetModels {

// Not changed after it is built, so the pointers that variant() returns into it stay valid.
const std::vector<ParakeetVariant>& variants() {
  static const std::vector<ParakeetVariant> list{ParakeetVariant::v2(),
                                                 ParakeetVariant::v3_int4_variant()};
  return list;
}

const std::vector<std::string>& speaker_files() {
  // As in asr_files, one file stands for each model folder, but this list also ends with the
  // marker file.
  static const std::vector<std::string> list = [] {
    const std::string base = std::string(speakersFolder) + "/";
    return std::vector<std::string>{base + "Segmentation.mlmodelc/coremldata.bin",
                                    base + "FBank.mlmodelc/coremldata.bin",
                                    base + "Embedding.mlmodelc/coremldata.bin",
                                    base + "PldaRho.mlmodelc/coremldata.bin",
                                    base + "plda-parameters.json",
                                    base + std::string(AccurateModels::marker)};
  }();
  return list;
}

// Unlike SpeechModels::model there is no fallback: a missing id and an unknown one both give null,
// and is_parakeet relies on that.
const ParakeetVariant* variant(std::optional<std::string_view> id) {
  if (!id) return nullptr;
  for (const ParakeetVariant& v : variants()) {
    // Points at the copy in the list and not at the object from ParakeetVariant::v2(), so compare
    // ids and not addresses.
    if (v.id == *id) return &v;
  }
  return nullptr;
}

bool is_parakeet(std::optional<std::string_view> id) { return variant(id) != nullptr; }

}  // namespace ParakeetModels
}  // namespace quillet
