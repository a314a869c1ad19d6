/*
 * Turns text into token ids by the rules of a JSON tokenizer description. Loading parses the
 * description into an Impl made of an optional normalizer, an optional pre-tokenizer, a Unigram or
 * BPE model and two lists of added tokens; unsupported settings are refused there, so encoding
 * works on checked data. Encoding cuts out the added tokens first, normalises the text between
 * them, cuts again for tokens matched on normalised text, then splits what is left into pieces and
 * has the model append ids for each piece. Segments and pieces carry an at_start flag along this
 * path, because one Metaspace scheme treats the start of the input differently. Text stays in
 * UTF-8 with byte offsets throughout and becomes UTF-16 only around ICU calls.
 */
#include "engine/tokenizer.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <unicode/locid.h>
#include <unicode/normalizer2.h>
#include <unicode/regex.h>
#include <unicode/unistr.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <stdexcept>
#include <unordered_map>
#include <variant>

#include "core/fs.h"
#include "core/json_io.h"
#include "engine/helpers.h"

namespace quorril::engine {
namespace {

using Json = nlohmann::json;

// ICU replaces ill-formed UTF-8 with U+FFFD here instead of reporting an error, so this conversion
// has no failure path.
icu::UnicodeString to_icu(std::string_view s) {
  return icu::UnicodeString::fromUTF8(icu::StringPiece(s.data(), static_cast<int32_t>(s.size())));
}
std::string from_icu(const icu::UnicodeString& s) {
  std::string out;
  s.toUTF8String(out);
  return out;
}

// Measures the code point at pos in bytes by letting next_code_point move a copy of the offset.
// Callers keep pos below s.size() and advance by the result, which keeps their offsets on
// character boundaries.
size_t char_len(std::string_view s, size_t pos) {
  size_t p = pos;
  next_code_point(s, p);
  return p - pos;
}

// --- normalizers -----------------------------------------------------------

struct Normalizer {
  enum class Kind {
    Sequence,
    ReplaceString,
    ReplaceRegex,
    Prepend,
    Strip,
    NFC,
    NFD,
    NFKC,
    NFKD,
    Lowercase
  };
  Kind kind = Kind::Sequence;
  std::vector<Normalizer> children;
  // pattern belongs to ReplaceString alone; content is the replacement text of both Replace kinds
  // and the text that Prepend puts in front.
  std::string pattern, content;
  // Compiled once at load and shared by copies of the normalizer; each application creates its own
  // matcher from it.
  std::shared_ptr<icu::RegexPattern> regex;
  bool strip_left = false, strip_right = false;
};

// Recurses for Sequence, and the first bad child ends the parse. A missing or mistyped field makes
// nlohmann throw instead of returning an Error, so this must run under a try block, as it does in
// from_json.
Result<Normalizer> parse_normalizer(const Json& j) {
  if (!j.is_object() || !j.contains("type") || !j["type"].is_string())
    return Error("normalizer without a type");
  const std::string type = j["type"];
  Normalizer n;
  if (type == "Sequence") {
    n.kind = Normalizer::Kind::Sequence;
    for (const auto& c : j.at("normalizers")) {
      auto child = parse_normalizer(c);
      if (!child) return std::move(child).error();
      n.children.push_back(std::move(*child));
    }
  } else if (type == "Replace") {
    const Json& p = j.at("pattern");
    n.content = j.at("content").get<std::string>();
    if (p.contains("String")) {
      n.kind = Normalizer::Kind::ReplaceString;
      n.pattern = p["String"].get<std::string>();
      // An empty pattern would be found at the current offset each time without moving it on, and
      // the replace loop in apply_normalizer would never end.
      if (n.pattern.empty()) return Error("Replace normalizer with an empty pattern");
    } else if (p.contains("Regex")) {
      n.kind = Normalizer::Kind::ReplaceRegex;
      UErrorCode status = U_ZERO_ERROR;
      UParseError perr;
      n.regex.reset(
          icu::RegexPattern::compile(to_icu(p["Regex"].get<std::string>()), 0, perr, status));
      if (U_FAILURE(status) || !n.regex)
        return Error("Replace normalizer with an invalid regular expression");
    } else {
      return Error("Replace normalizer without a pattern");
    }
  } else if (type == "Prepend") {
    n.kind = Normalizer::Kind::Prepend;
    n.content = j.at("prepend").get<std::string>();
  } else if (type == "Strip") {
    n.kind = Normalizer::Kind::Strip;
    n.strip_left = j.value("strip_left", false);
    n.strip_right = j.value("strip_right", false);
  } else if (type == "NFC") {
    n.kind = Normalizer::Kind::NFC;
  } else if (type == "NFD") {
    n.kind = Normalizer::Kind::NFD;
  } else if (type == "NFKC") {
    n.kind = Normalizer::Kind::NFKC;
  } else if (type == "NFKD") {
    n.kind = Normalizer::Kind::NFKD;
  } else if (type == "Lowercase") {
    n.kind = Normalizer::Kind::Lowercase;
  } else {
    return Error(fmt::format("unsupported normalizer {}", type));
  }
  return n;
}

// The default branch stands for NFKD. That holds because apply_normalizer handles the other kinds
// itself and sends just the four Unicode forms here. The instances are ICU's own shared objects
// and must not be deleted.
Result<std::string> unicode_form(const std::string& s, Normalizer::Kind kind) {
  UErrorCode status = U_ZERO_ERROR;
  const icu::Normalizer2* norm = nullptr;
  switch (kind) {
    case Normalizer::Kind::NFC:
      norm = icu::Normalizer2::getNFCInstance(status);
      break;
    case Normalizer::Kind::NFD:
      norm = icu::Normalizer2::getNFDInstance(status);
      break;
    case Normalizer::Kind::NFKC:
      norm = icu::Normalizer2::getNFKCInstance(status);
      break;
    default:
      norm = icu::Normalizer2::getNFKDInstance(status);
      break;
  }
  if (U_FAILURE(status) || !norm) return Error("Unicode normalisation unavailable");
  icu::UnicodeString out = norm->normalize(to_icu(s), status);
  if (U_FAILURE(status)) return Error("Unicode normalisation failed");
  return from_icu(out);
}

// Takes the text by value so that a Sequence can move one string through its children, each child
// working on the output of the one before. The first failure ends the chain.
Result<std::string> apply_normalizer(const Normalizer& n, std::string s) {
  switch (n.kind) {
    case Normalizer::Kind::Sequence:
      for (const auto& c : n.children) {
        auto r = apply_normalizer(c, std::move(s));
        if (!r) return r;
        s = std::move(*r);
      }
      return s;
    case Normalizer::Kind::ReplaceString: {
      std::string out;
      size_t pos = 0;
      for (;;) {
        // The search resumes after the matched text, so matches don't overlap and inserted content
        // is not searched again: replacing "aa" by "b" turns "aaa" into "ba".
        size_t hit = s.find(n.pattern, pos);
        if (hit == std::string::npos) break;
        out.append(s, pos, hit - pos);
        out += n.content;
        pos = hit + n.pattern.size();
      }
      out.append(s, pos, std::string::npos);
      return out;
    }
    case Normalizer::Kind::ReplaceRegex: {
      UErrorCode status = U_ZERO_ERROR;
      // The matcher keeps a reference to its input, so the input has to be a named variable that
      // outlives it; a temporary would dangle.
      icu::UnicodeString input = to_icu(s);
      std::unique_ptr<icu::RegexMatcher> m(n.regex->matcher(input, status));
      if (U_FAILURE(status)) return Error("regular expression failed");
      // The replacement is literal text: escape what ICU would interpret.
      std::string literal;
      // Going byte by byte is fine in UTF-8, since '\\' and '$' are ASCII and cannot occur inside
      // a longer character.
      for (char ch : n.content) {
        if (ch == '\\' || ch == '$') literal.push_back('\\');
        literal.push_back(ch);
      }
      icu::UnicodeString out = m->replaceAll(to_icu(literal), status);
      if (U_FAILURE(status)) return Error("regular expression failed");
      return from_icu(out);
    }
    case Normalizer::Kind::Prepend:
      // Empty text stays empty, so the prefix alone never yields tokens.
      return s.empty() ? s : n.content + s;
    case Normalizer::Kind::Strip: {
      size_t begin = 0, end = s.size();
      if (n.strip_left) {
        while (begin < end) {
          size_t p = begin;
          // The offset moves in p first, and begin follows only after a whitespace character, so
          // it stops exactly at the first character to keep.
          if (!is_whitespace(next_code_point(s, p))) break;
          begin = p;
        }
      }
      if (n.strip_right) {
        // Decoding runs forwards only, so the right end is found by remembering where the last
        // non-whitespace character ended. For "a b " keep becomes 1, then 3, and the final space
        // falls away. Text of whitespace alone leaves keep at begin, which gives an empty string.
        size_t pos = begin, keep = begin;
        while (pos < end) {
          char32_t c = next_code_point(s, pos);
          if (!is_whitespace(c)) keep = pos;
        }
        end = keep;
      }
      return s.substr(begin, end - begin);
    }
    case Normalizer::Kind::Lowercase: {
      icu::UnicodeString u = to_icu(s);
      // The root locale makes the result independent of the machine's language settings; a Turkish
      // locale, for one, lowercases "I" differently.
      u.toLower(icu::Locale::getRoot());
      return from_icu(u);
    }
    default:
      return unicode_form(s, n.kind);
  }
}

// --- pre-tokenizers --------------------------------------------------------

struct Piece {
  std::string text;
  bool at_start = false;  // begins at offset 0 of the input
};

// One parsed pre-tokenizer step; children serves Sequence, while replacement, prepend and split
// serve Metaspace.
struct PreTokenizer {
  enum class Kind { Sequence, Metaspace, WhitespaceSplit };
  // Always puts the replacement before each piece that doesn't already begin with it, First does
  // so just for a piece at offset 0 of the input, and Never leaves pieces as they are.
  enum class Prepend { Always, Never, First };
  Kind kind = Kind::Sequence;
  std::vector<PreTokenizer> children;
  std::string replacement = "\xE2\x96\x81";
  Prepend prepend = Prepend::Always;
  bool split = true;
};

// Follows the same pattern as parse_normalizer: unsupported values return an Error, while missing
// required fields throw for from_json to catch.
Result<PreTokenizer> parse_pre_tokenizer(const Json& j) {
  if (!j.is_object() || !j.contains("type") || !j["type"].is_string())
    return Error("pre-tokenizer without a type");
  const std::string type = j["type"];
  PreTokenizer p;
  if (type == "Sequence") {
    for (const auto& c : j.at("pretokenizers")) {
      auto child = parse_pre_tokenizer(c);
      if (!child) return std::move(child).error();
      p.children.push_back(std::move(*child));
    }
  } else if (type == "WhitespaceSplit") {
    p.kind = PreTokenizer::Kind::WhitespaceSplit;
  } else if (type == "Metaspace") {
    p.kind = PreTokenizer::Kind::Metaspace;
    p.replacement = j.at("replacement").get<std::string>();
    size_t pos = 0;
    // The comma expression decodes one code point and then checks that it used up the whole
    // string. The test for empty comes first so that nothing is decoded from an empty string.
    if (p.replacement.empty() ||
        (next_code_point(p.replacement, pos), pos != p.replacement.size())) {
      return Error("Metaspace replacement must be one character");
    }
    // A prepend_scheme string takes precedence over the add_prefix_space flag; with neither, the
    // default Always stays.
    if (j.contains("prepend_scheme") && j["prepend_scheme"].is_string()) {
      const std::string scheme = j["prepend_scheme"];
      if (scheme == "always") {
        p.prepend = PreTokenizer::Prepend::Always;
      } else if (scheme == "never") {
        p.prepend = PreTokenizer::Prepend::Never;
      } else if (scheme == "first") {
        p.prepend = PreTokenizer::Prepend::First;
      } else {
        return Error(fmt::format("unsupported Metaspace prepend scheme {}", scheme));
      }
    } else if (j.contains("add_prefix_space")) {
      p.prepend = j["add_prefix_space"].get<bool>() ? PreTokenizer::Prepend::Always
                                                    : PreTokenizer::Prepend::Never;
    }
    p.split = j.value("split", true);
  } else {
    return Error(fmt::format("unsupported pre-tokenizer {}", type));
  }
  return p;
}

// Rewrites the list in place, so within a Sequence each child splits the pieces left by the one
// before. Kinds that split build a new list and swap it in at the end, since they read the old one
// while writing.
void pre_tokenize(const PreTokenizer& p, std::vector<Piece>& pieces) {
  switch (p.kind) {
    case PreTokenizer::Kind::Sequence:
      for (const auto& c : p.children) pre_tokenize(c, pieces);
      return;
    case PreTokenizer::Kind::WhitespaceSplit: {
      std::vector<Piece> out;
      for (const Piece& piece : pieces) {
        const std::string& s = piece.text;
        // word holds the offset where the current word began, or npos between words. Whitespace is
        // dropped, and only a word at offset 0 of a starting piece keeps at_start: " ab" yields
        // "ab" with the flag off, so a later Metaspace with First adds nothing to it.
        size_t pos = 0, word = std::string::npos;
        while (pos < s.size()) {
          size_t start = pos;
          const bool ws = is_whitespace(next_code_point(s, pos));
          if (ws && word != std::string::npos) {
            out.push_back({s.substr(word, start - word), piece.at_start && word == 0});
            word = std::string::npos;
          } else if (!ws && word == std::string::npos) {
            word = start;
          }
        }
        // A word that runs to the end of the text has no whitespace after it to close it, so it is
        // emitted here.
        if (word != std::string::npos) out.push_back({s.substr(word), piece.at_start && word == 0});
      }
      pieces = std::move(out);
      return;
    }
    case PreTokenizer::Kind::Metaspace: {
      std::vector<Piece> out;
      for (const Piece& piece : pieces) {
        std::string s;
        for (char ch : piece.text) {
          // Only the ASCII space is replaced; tabs, newlines and other whitespace pass through.
          if (ch == ' ') {
            s += p.replacement;
          } else {
            s.push_back(ch);
          }
        }
        // Text that already begins with the replacement, often from a leading space, doesn't get a
        // second one.
        const bool starts = s.compare(0, p.replacement.size(), p.replacement) == 0;
        if (!starts && (p.prepend == PreTokenizer::Prepend::Always ||
                        (p.prepend == PreTokenizer::Prepend::First && piece.at_start))) {
          s = p.replacement + s;
        }
        if (!p.split) {
          out.push_back({std::move(s), piece.at_start});
          continue;
        }
        // Split before every replacement character, which stays with the
        // text that follows it.
        size_t begin = 0;
        for (size_t pos = 0; pos < s.size();) {
          // The test pos > begin keeps a replacement at the very start from producing an empty
          // piece. With "_" as the replacement, "a__b" splits into "a", "_" and "_b".
          if (pos > begin && s.compare(pos, p.replacement.size(), p.replacement) == 0) {
            out.push_back({s.substr(begin, pos - begin), piece.at_start && begin == 0});
            begin = pos;
          }
          pos += char_len(s, pos);
        }
        if (begin < s.size()) out.push_back({s.substr(begin), piece.at_start && begin == 0});
      }
      pieces = std::move(out);
      return;
    }
  }
}

// --- models ----------------------------------------------------------------

std::optional<std::vector<uint32_t>> byte_tokens(
    const std::unordered_map<std::string, uint32_t>& vocab, std::string_view text) {
  std::vector<uint32_t> ids;
  for (unsigned char b : text) {
    // Byte tokens are spelled with two uppercase hex digits, so a newline is looked up as
    // "<0x0A>". The result is all or nothing: if one byte has no token the caller gets nullopt and
    // goes on to its unknown-token handling.
    auto it = vocab.find(fmt::format("<0x{:02X}>", b));
    if (it == vocab.end()) return std::nullopt;
    ids.push_back(it->second);
  }
  return ids;
}

// A vocabulary of scored pieces. An id is the piece's position in the file's list and also its
// index into scores, so the two containers must be filled together.
struct Unigram {
  std::unordered_map<std::string, uint32_t> ids;
  std::vector<double> scores;
  std::optional<uint32_t> unk_id;
  bool byte_fallback = false;
  // Lowest score in the vocabulary, from which the score of an unknown character is derived;
  // starts at infinity so that the first entry replaces it.
  double min_score = std::numeric_limits<double>::infinity();
  // Length in bytes of the longest piece, which bounds how far encode looks ahead from each
  // position.
  size_t max_piece_len = 0;

  // Finds the segmentation with the highest sum of scores by dynamic programming. best[e]
  // describes the best way to cover the first e bytes and where its last piece starts; the forward
  // pass fills it at character boundaries, and a walk back from the end recovers the pieces. Ids
  // are appended to out, and on an error some may already be there.
  Result<void> encode(const std::string& s, std::vector<uint32_t>& out) const {
    if (s.empty()) return ok();
    constexpr double kUnkPenalty = 10.0;
    // An unknown character costs more than any piece in the vocabulary: with a lowest score of -12
    // it counts as -22.
    const double unk_score = min_score - kUnkPenalty;
    struct Node {
      // Empty means that no path reaches this offset, as with offsets inside a multi-byte
      // character.
      std::optional<size_t> start;
      uint32_t id = 0;
      double score = 0.0;
    };
    std::vector<Node> best(s.size() + 1);
    // Marks the empty prefix as reachable, with score 0; without it no path could begin.
    best[0].start = 0;
    size_t pos = 0;
    while (pos < s.size()) {
      const size_t mblen = char_len(s, pos);
      if (best[pos].start) {
        const double here = best[pos].score;
        bool single = false;
        for (size_t end = pos; end < s.size() && end - pos < max_piece_len;) {
          end += char_len(s, end);
          // A multi-byte character can step over the limit at once, for example from 3 to 6 bytes
          // with a limit of 4, so the length is checked again after the step.
          if (end - pos > max_piece_len) break;
          auto it = ids.find(s.substr(pos, end - pos));
          if (it == ids.end()) continue;
          const double cand = here + scores[it->second];
          Node& target = best[end];
          // The comparison is strict, so on equal scores the path found first stays. Positions are
          // visited in rising order, which makes that the one with the longer last piece.
          if (!target.start || cand > target.score) target = Node{pos, it->second, cand};
          if (end == pos + mblen) single = true;
        }
        // If no piece covers exactly this one character, an unknown step does. Either way the next
        // character boundary is reachable, and the walk back relies on this when it dereferences
        // start.
        if (!single) {
          Node& target = best[pos + mblen];
          const double cand = here + unk_score;
          if (!target.start || cand > target.score) {
            target = Node{pos, unk_id.value_or(std::numeric_limits<uint32_t>::max()), cand};
          }
        }
      }
      pos += mblen;
    }
    // Walk back; neighbouring unknown pieces are fused into one.
    std::vector<std::pair<size_t, size_t>> spans;  // [start, end) in reverse order
    std::vector<bool> unknown;
    size_t end = s.size();
    while (end > 0) {
      const Node& n = best[end];
      const size_t start = *n.start;
      const bool unk = !ids.contains(s.substr(start, end - start));
      // The walk goes from right to left, so fusing moves the start of the last span back: unknown
      // characters at [2, 3) and then [1, 2) become [1, 3).
      if (unk && !unknown.empty() && unknown.back()) {
        spans.back().first = start;
      } else {
        spans.emplace_back(start, end);
        unknown.push_back(unk);
      }
      end = start;
    }
    // Spans were collected from the end of the text, so they are read backwards to emit ids in
    // text order.
    for (size_t i = spans.size(); i-- > 0;) {
      const auto [a, b] = spans[i];
      const std::string piece = s.substr(a, b - a);
      auto it = ids.find(piece);
      if (it != ids.end()) {
        out.push_back(it->second);
        continue;
      }
      // A fused span is spelled out byte by byte when the vocabulary has a token for each of its
      // bytes; otherwise the whole span becomes a single unknown id.
      if (byte_fallback) {
        if (auto bytes = byte_tokens(ids, piece)) {
          out.insert(out.end(), bytes->begin(), bytes->end());
          continue;
        }
      }
      if (!unk_id) return Error("unknown piece and no unknown token");
      out.push_back(*unk_id);
    }
    return ok();
  }
};

// Holds the vocabulary and the merge rules, keyed by the ids of the two neighbours; a lower rank
// is applied earlier.
struct Bpe {
  std::unordered_map<std::string, uint32_t> ids;
  std::map<std::pair<uint32_t, uint32_t>, std::pair<size_t, uint32_t>>
      merges;  // -> (rank, merged id)
  std::optional<uint32_t> unk_id;
  bool fuse_unk = false;
  bool byte_fallback = false;
  // When set, a piece that is in the vocabulary as a whole is taken as that token without running
  // the merges.
  bool ignore_merges = false;

  // Starts from one symbol per character, or several where a character falls back to bytes, and
  // then merges neighbours until no rule fits. Unlike Unigram, a character without a token is no
  // error when there is no unknown token.
  Result<void> encode(const std::string& s, std::vector<uint32_t>& out) const {
    if (s.empty()) return ok();
    if (ignore_merges) {
      if (auto it = ids.find(s); it != ids.end()) {
        out.push_back(it->second);
        return ok();
      }
    }
    std::vector<uint32_t> symbols;
    bool last_unk = false;
    for (size_t pos = 0; pos < s.size();) {
      const size_t len = char_len(s, pos);
      const std::string ch = s.substr(pos, len);
      pos += len;
      if (auto it = ids.find(ch); it != ids.end()) {
        symbols.push_back(it->second);
        last_unk = false;
        continue;
      }
      if (byte_fallback) {
        if (auto bytes = byte_tokens(ids, ch)) {
          symbols.insert(symbols.end(), bytes->begin(), bytes->end());
          last_unk = false;
          continue;
        }
      }
      if (!unk_id) continue;  // no unknown token: the character is dropped
      // With fuse_unk a run of unknown characters gives one unknown id; last_unk tells whether the
      // run is still going, and a known character or a byte fallback ends it.
      if (!(fuse_unk && last_unk)) symbols.push_back(*unk_id);
      last_unk = true;
    }
    // Each round scans the whole list and applies one merge, the lowest rank, leftmost on a tie.
    // Order matters: for a, b, c with "b c" ranked before "a b", the first round gives a, bc, and
    // "a b" no longer applies. The cost grows with the square of the symbol count, so long unsplit
    // pieces are slow.
    for (;;) {
      // The list's size serves as the mark for no merge found, since it is never a valid index.
      size_t best = symbols.size();
      std::pair<size_t, uint32_t> best_merge{std::numeric_limits<size_t>::max(), 0};
      for (size_t i = 0; i + 1 < symbols.size(); ++i) {
        auto it = merges.find({symbols[i], symbols[i + 1]});
        if (it != merges.end() && it->second.first < best_merge.first) {
          best = i;
          best_merge = it->second;
        }
      }
      if (best == symbols.size()) break;
      // The merged id takes the left symbol's place and the right one is erased, so the next round
      // can merge the result further.
      symbols[best] = best_merge.second;
      symbols.erase(symbols.begin() + static_cast<ptrdiff_t>(best) + 1);
    }
    out.insert(out.end(), symbols.begin(), symbols.end());
    return ok();
  }
};

// A token id as the file gives it: a whole number that fits 32 bits. Read
// with get<uint32_t>, a negative or larger one would wrap to another token's
// id, and a fraction or a float out of range has no defined value at all.
uint32_t token_id(const Json& v) {
  // Failure is thrown, not returned; the callers run inside from_json's try block, which turns it
  // into an Error.
  if (auto id = json::int_value<uint32_t>(v)) return *id;
  throw std::runtime_error(fmt::format("token id {} is not a whole number from 0 to {}",
                                       json::describe_value(v), UINT32_MAX));
}

Result<Unigram> parse_unigram(const Json& m) {
  Unigram u;
  if (m.contains("unk_id") && !m["unk_id"].is_null()) u.unk_id = token_id(m["unk_id"]);
  u.byte_fallback = m.value("byte_fallback", false);
  const Json& vocab = m.at("vocab");
  if (!vocab.is_array()) return Error("Unigram vocab must be a list");
  for (const auto& entry : vocab) {
    if (!entry.is_array() || entry.size() != 2)
      return Error("Unigram vocab entries must be [piece, score]");
    const std::string piece = entry[0].get<std::string>();
    const double score = entry[1].get<double>();
    // Taken before the score is pushed, so it is the index that score is about to get.
    const uint32_t id = static_cast<uint32_t>(u.scores.size());
    // emplace keeps the first id of a repeated piece, but the repeat still adds a score below, so
    // the ids of later entries stay equal to their list positions.
    u.ids.emplace(piece, id);
    u.scores.push_back(score);
    u.min_score = std::min(u.min_score, score);
    u.max_piece_len = std::max(u.max_piece_len, piece.size());
  }
  // Can only be checked once the list has been read, because its length sets the range of ids.
  if (u.unk_id && *u.unk_id >= u.scores.size())
    return Error("Unigram unk_id outside the vocabulary");
  return u;
}

Result<Bpe> parse_bpe(const Json& m) {
  Bpe b;
  // Either option would change how pieces are spelled, so a set value is refused instead of
  // ignored; null and the empty string count as not set.
  for (const char* key : {"continuing_subword_prefix", "end_of_word_suffix"}) {
    if (m.contains(key) && !m[key].is_null() &&
        !(m[key].is_string() && m[key].get<std::string>().empty())) {
      return Error(fmt::format("unsupported BPE option {}", key));
    }
  }
  if (m.contains("dropout") && !m["dropout"].is_null() && m["dropout"].get<double>() > 0.0) {
    return Error("unsupported BPE option dropout");
  }
  b.fuse_unk = m.value("fuse_unk", false);
  b.byte_fallback = m.value("byte_fallback", false);
  b.ignore_merges = m.value("ignore_merges", false);
  // The vocabulary has to be loaded before unk_token and merges, which are both resolved to ids
  // through it.
  for (const auto& [piece, id] : m.at("vocab").items()) b.ids.emplace(piece, token_id(id));
  if (m.contains("unk_token") && m["unk_token"].is_string()) {
    auto it = b.ids.find(m["unk_token"].get<std::string>());
    if (it == b.ids.end()) return Error("BPE unk_token not in the vocabulary");
    b.unk_id = it->second;
  }
  size_t rank = 0;
  for (const auto& merge : m.at("merges")) {
    std::string left, right;
    if (merge.is_string()) {
      const std::string line = merge;
      const size_t sp = line.find(' ');
      // The string form must hold exactly one space, as more would leave the boundary between the
      // two halves unclear. The array form below has no such limit and can carry pieces that
      // contain spaces.
      if (sp == std::string::npos || line.find(' ', sp + 1) != std::string::npos) {
        return Error(fmt::format("invalid BPE merge '{}'", line));
      }
      left = line.substr(0, sp);
      right = line.substr(sp + 1);
    } else if (merge.is_array() && merge.size() == 2) {
      left = merge[0].get<std::string>();
      right = merge[1].get<std::string>();
    } else {
      return Error("invalid BPE merge");
    }
    // Both halves and their concatenation need ids: the merge "th e" requires "th", "e" and "the".
    auto a = b.ids.find(left), c = b.ids.find(right), ab = b.ids.find(left + right);
    if (a == b.ids.end() || c == b.ids.end() || ab == b.ids.end()) {
      return Error(fmt::format("BPE merge '{} {}' outside the vocabulary", left, right));
    }
    // The rank is the rule's position in the list. A repeated pair keeps its first, stronger rank,
    // yet the counter still moves on, so later ranks match their positions.
    b.merges.try_emplace({a->second, c->second}, rank++, ab->second);
  }
  return b;
}

// A token matched literally in the text before the model sees it. single_word demands non-word
// characters or the text's edge on both sides; lstrip and rstrip let it swallow neighbouring
// whitespace.
struct AddedToken {
  std::string content;
  uint32_t id = 0;
  bool single_word = false, lstrip = false, rstrip = false, normalized = false;
};

}  // namespace

struct Tokenizer::Impl {
  std::vector<AddedToken> raw_added;         // matched on the input as given
  std::vector<AddedToken> normalized_added;  // matched after normalisation
  std::optional<Normalizer> normalizer;
  std::optional<PreTokenizer> pre_tokenizer;
  std::variant<Unigram, Bpe> model;

  Result<void> model_encode(const std::string& s, std::vector<uint32_t>& out) const {
    // Both models offer encode with the same signature, so one generic call serves whichever the
    // variant holds.
    return std::visit([&](const auto& m) { return m.encode(s, out); }, model);
  }
};

namespace {

// A stretch of input on its way through encode: plain text still to be processed, or, once added
// is set, a finished token that later steps pass through untouched.
struct Segment {
  std::string text;
  bool at_start;
  std::optional<uint32_t> added;  // an added token's id
};

// Splits each text segment at the added tokens (leftmost, then longest).
std::vector<Segment> split_added(std::vector<Segment> segments,
                                 const std::vector<AddedToken>& tokens) {
  if (tokens.empty()) return segments;
  std::vector<Segment> out;
  for (Segment& seg : segments) {
    if (seg.added) {
      out.push_back(std::move(seg));
      continue;
    }
    const std::string& s = seg.text;
    // emitted marks the end of what has been written out and search where the next lookup begins;
    // both jump to the end of each match.
    size_t emitted = 0, search = 0;
    while (search < s.size()) {
      size_t best_pos = std::string::npos, best_len = 0;
      const AddedToken* best = nullptr;
      for (const auto& t : tokens) {
        if (t.content.empty()) continue;
        for (size_t hit = s.find(t.content, search); hit != std::string::npos;
             hit = s.find(t.content, hit + 1)) {
          // A hit that fails the word test moves on to the same token's next occurrence; the first
          // hit that passes ends the search for that token, as later ones can't be further left.
          if (t.single_word) {
            size_t before = hit, after = hit + t.content.size();
            bool left_ok = true, right_ok = true;
            if (before > 0) {
              // Steps back over UTF-8 continuation bytes to the first byte of the preceding
              // character, so that it can be decoded whole.
              size_t p = before - 1;
              while (p > 0 && (static_cast<unsigned char>(s[p]) & 0xC0) == 0x80) --p;
              left_ok = !is_word_char(next_code_point(s, p));
            }
            if (after < s.size()) right_ok = !is_word_char(next_code_point(s, after));
            if (!left_ok || !right_ok) continue;
          }
          // Of tokens starting at the same offset the longer wins, so "<a>" beats "<a"; at equal
          // length the one listed first stays.
          if (hit < best_pos || (hit == best_pos && t.content.size() > best_len)) {
            best_pos = hit;
            best_len = t.content.size();
            best = &t;
          }
          break;
        }
      }
      if (!best) break;
      size_t start = best_pos, end = best_pos + best_len;
      // Widening to the left stops at emitted, since anything before it already belongs to an
      // earlier segment.
      if (best->lstrip) {
        while (start > emitted && is_whitespace(static_cast<unsigned char>(s[start - 1]))) --start;
      }
      if (best->rstrip) {
        while (end < s.size() && is_whitespace(static_cast<unsigned char>(s[end]))) ++end;
      }
      if (start > emitted)
        out.push_back({s.substr(emitted, start - emitted), seg.at_start && emitted == 0, {}});
      // The segment carries the token's own content, so whitespace swallowed by lstrip or rstrip
      // produces no ids.
      out.push_back({best->content, false, best->id});
      emitted = search = end;
    }
    if (emitted < s.size()) out.push_back({s.substr(emitted), seg.at_start && emitted == 0, {}});
  }
  return out;
}

}  // namespace

// Builds the Impl completely before handing it to a Tokenizer, so a failure at any step leaves no
// half-loaded object. The normalizer must be read before the added tokens, because its presence
// decides which list they go to.
Result<Tokenizer> Tokenizer::from_json(std::string_view json_text) {
  if (!json::is_valid_utf8(json_text)) return Error("tokenizer file is not valid UTF-8");
  try {
    const Json j = Json::parse(json_text);
    if (!j.is_object()) return Error("tokenizer file is not a JSON object");
    auto impl = std::make_shared<Impl>();
    if (j.contains("normalizer") && !j["normalizer"].is_null()) {
      auto n = parse_normalizer(j["normalizer"]);
      if (!n) return std::move(n).error();
      impl->normalizer = std::move(*n);
    }
    if (j.contains("pre_tokenizer") && !j["pre_tokenizer"].is_null()) {
      auto p = parse_pre_tokenizer(j["pre_tokenizer"]);
      if (!p) return std::move(p).error();
      impl->pre_tokenizer = std::move(*p);
    }
    if (!j.contains("model") || !j["model"].is_object())
      return Error("tokenizer file without a model");
    const Json& m = j["model"];
    std::string type = m.value("type", "");
    if (type.empty()) {
      // Older files name no type; their fields tell.
      if (m.contains("merges")) {
        type = "BPE";
      } else if (m.contains("vocab") && m["vocab"].is_array()) {
        type = "Unigram";
      }
    }
    if (type == "Unigram") {
      auto u = parse_unigram(m);
      if (!u) return std::move(u).error();
      impl->model = std::move(*u);
    } else if (type == "BPE") {
      auto b = parse_bpe(m);
      if (!b) return std::move(b).error();
      impl->model = std::move(*b);
    } else {
      return Error(fmt::format("unsupported tokenizer model {}", type.empty() ? "(none)" : type));
    }
    if (j.contains("added_tokens") && j["added_tokens"].is_array()) {
      for (const auto& t : j["added_tokens"]) {
        AddedToken a;
        a.content = t.at("content").get<std::string>();
        a.id = token_id(t.at("id"));
        a.single_word = t.value("single_word", false);
        a.lstrip = t.value("lstrip", false);
        a.rstrip = t.value("rstrip", false);
        // Without an explicit setting, special tokens match the raw input and ordinary ones the
        // normalised text. If there is no normalizer, they all go to raw_added, as encode skips
        // the second pass in that case.
        a.normalized = t.value("normalized", !t.value("special", false));
        (a.normalized && impl->normalizer ? impl->normalized_added : impl->raw_added)
            .push_back(std::move(a));
      }
    }
    Tokenizer tok;
    tok.impl_ = std::move(impl);
    return tok;
  } catch (const std::exception& e) {
    // Collects malformed JSON, missing or mistyped fields and the errors thrown by token_id into
    // one kind of result, so callers see no exceptions from these.
    return Error(fmt::format("invalid tokenizer file: {}", e.what()));
  }
}

Result<Tokenizer> Tokenizer::from_file(const std::filesystem::path& path) {
  auto text = fs::read_file(path);
  if (!text) return std::move(text).error();
  return from_json(*text);
}

Result<std::vector<uint32_t>> Tokenizer::encode(std::string_view text) const {
  if (!impl_) return Error("tokenizer not loaded");
  // Matching on the untouched text first keeps the normalizer from altering these tokens. The
  // whole input starts as one segment at offset 0.
  std::vector<Segment> segments = split_added({{std::string(text), true, {}}}, impl_->raw_added);
  if (impl_->normalizer) {
    for (Segment& seg : segments) {
      if (seg.added) continue;
      // Each text segment is normalised on its own, so a Prepend or Strip acts at the edges of
      // every stretch between added tokens, not just at the ends of the input.
      auto n = apply_normalizer(*impl_->normalizer, std::move(seg.text));
      if (!n) return std::move(n).error();
      seg.text = std::move(*n);
    }
    // Runs after normalisation because these tokens are searched for in the normalised text;
    // segments already matched pass through.
    segments = split_added(std::move(segments), impl_->normalized_added);
  }
  std::vector<uint32_t> ids;
  for (const Segment& seg : segments) {
    if (seg.added) {
      ids.push_back(*seg.added);
      continue;
    }
    // Without a pre-tokenizer the segment goes to the model as a single piece.
    std::vector<Piece> pieces{{seg.text, seg.at_start}};
    if (impl_->pre_tokenizer) pre_tokenize(*impl_->pre_tokenizer, pieces);
    for (const Piece& p : pieces) {
      auto r = impl_->model_encode(p.text, ids);
      // The ids gathered so far are discarded with the error; callers get a full encoding or none.
      if (!r) return std::move(r).error();
    }
  }
  return ids;
}

}  // namespace quorril::engine
