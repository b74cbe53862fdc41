// SCRATCH stand-in until the real tokenizer lands; never committed.
#include "bin-tokenizer/bin_tokenizer.h"
#include <fstream>
#include <sstream>
#include <stdexcept>
namespace larkspur {
BinTokenizer::BinTokenizer(const char* path, const char* m, BinTokenizerEncoding) : space_marker(m) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("open");
  std::ostringstream s; s << in.rdbuf(); parse(s.str());
}
BinTokenizer::BinTokenizer(const uint8_t* d, uint64_t n, const char* m, BinTokenizerEncoding) : space_marker(m) {
  if (!d || !n) throw std::runtime_error("Tokenizer data is nullptr or empty");
  parse(std::string(reinterpret_cast<const char*>(d), n));
}
void BinTokenizer::parse(const std::string& b) {
  size_t at = 0;
  while (at < b.size()) {
    size_t len = static_cast<unsigned char>(b[at++]);
    if (len >= 128) { len = (len - 128) + 128 * static_cast<unsigned char>(b.at(at++)); }
    if (at + len > b.size()) throw std::runtime_error("Truncated");
    tokens.push_back(b.substr(at, len)); at += len;
  }
  for (size_t i = 0; i + 256 <= tokens.size(); ++i) {
    bool ok = true;
    for (int j = 0; j < 256 && ok; ++j) ok = tokens[i + j] == std::string(1, static_cast<char>(j));
    if (ok) { byte_fallback_start = static_cast<int32_t>(i); break; }
  }
  for (size_t i = byte_fallback_start + 256; i < tokens.size(); ++i)
    if (!tokens[i].empty()) merge_index.emplace(tokens[i], static_cast<int32_t>(i));
}
template <typename T> std::vector<T> BinTokenizer::text_to_tokens(const std::string& text0) const {
  std::string text;
  for (char c : text0) { if (c == ' ') text += space_marker; else text += c; }
  std::vector<std::string> p;
  for (size_t i = 0; i < text.size();) {
    unsigned char c = text[i]; size_t n = (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 1;
    p.push_back(text.substr(i, n)); i += n;
  }
  while (p.size() >= 2) {
    int best = -1; size_t at = 0;
    for (size_t i = 0; i + 1 < p.size(); ++i) {
      auto f = merge_index.find(p[i] + p[i + 1]);
      if (f != merge_index.end() && (best < 0 || f->second < best)) { best = f->second; at = i; }
    }
    if (best < 0) break;
    p[at] += p[at + 1]; p.erase(p.begin() + at + 1);
  }
  std::vector<T> out;
  for (auto& s : p) {
    auto f = merge_index.find(s);
    if (f != merge_index.end()) out.push_back(f->second);
    else for (unsigned char c : s) out.push_back(c + byte_fallback_start);
  }
  return out;
}
template <typename T> std::string BinTokenizer::tokens_to_text(const std::vector<T>& ids, bool skip) const {
  std::string t;
  for (T id : ids) {
    const std::string& s = tokens.at(static_cast<size_t>(id));
    if (s.empty()) throw std::runtime_error("Invalid token");
    if (skip && s.size() >= 3 && s.front() == '<' && s.back() == '>') continue;
    t += s;
  }
  std::string out; std::string m(space_marker);
  for (size_t i = 0; i < t.size();) { if (t.compare(i, m.size(), m) == 0) { out += ' '; i += m.size(); } else out += t[i++]; }
  size_t a = out.find_first_not_of(" \t"); if (a == std::string::npos) return "";
  return out.substr(a, out.find_last_not_of(" \t") - a + 1);
}
template std::vector<int32_t> BinTokenizer::text_to_tokens<int32_t>(const std::string&) const;
template std::vector<int64_t> BinTokenizer::text_to_tokens<int64_t>(const std::string&) const;
template std::string BinTokenizer::tokens_to_text<int32_t>(const std::vector<int32_t>&, bool) const;
template std::string BinTokenizer::tokens_to_text<int64_t>(const std::vector<int64_t>&, bool) const;
}
