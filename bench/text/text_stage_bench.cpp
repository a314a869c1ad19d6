// The text stage that runs on every chunk and every preview pass: dictionary
// correction, then the formatting rules (through the highlights, which format
// the text and mark the words). A 2,000-word transcript, 100 rules of the
// three kinds and a 1,000-word dictionary; a 100-word dictionary as well, the
// largest with which fuzzy matching runs.
#include <benchmark/benchmark.h>

#include <random>
#include <string>
#include <vector>

#include "dictionary/dictionary.h"
#include "formatting_rules/formatter.h"
#include "formatting_rules/highlighter.h"

namespace {

using namespace quorril;

// Builds repeatable input from fixed random seeds and times dictionary correction and formatting,
// first each alone and then chained. Every benchmark makes its text, words and rules before its
// timed loop, so only the library calls are measured. The word list below feeds the transcript and
// includes the pieces that the first dictionary words and the first three rules are aimed at.
const std::vector<std::string> kCommon = {
    "the",    "and",      "we",       "deploy",  "on",     "cluster",    "today",  "with",
    "twenty", "one",      "nodes",    "because", "it",     "is",         "faster", "than",
    "before", "so",       "please",   "check",   "the",    "logs",       "again",  "later",
    "three",  "hundred",  "requests", "per",     "second", "kubernetis", "git",    "hub",
    "café",   "naïve",    "um",       "new",     "line",   "period",     "comma",  "okay",
    "maybe",  "tomorrow", "morning",  "hello",   "world"};

std::string transcript(size_t words) {
  std::mt19937 rng(7);
  std::string out;
  for (size_t i = 0; i < words; ++i) {
    // The test for 17 comes first, so word 187, a multiple of both 17 and 11, follows a full stop,
    // not a comma. Word 0 gets no separator.
    if (i) out += (i % 17 == 0) ? ". " : (i % 11 == 0 ? ", " : " ");
    // A plain remainder, unlike a standard distribution, gives the same text with every standard
    // library.
    out += kCommon[rng() % kCommon.size()];
  }
  out += ".";
  return out;
}

// The seed is the same for every size, so the 100-word list is the start of the 1,000-word one. An
// n below 4 still returns the four fixed words.
std::vector<std::string> dictionary(size_t n) {
  std::vector<std::string> words = {"Kubernetes", "GitHub", "Café", "Naïve"};
  std::mt19937 rng(11);
  const char* letters = "abcdefghijklmnopqrstuvwxyz";
  while (words.size() < n) {
    std::string w(1, static_cast<char>('A' + rng() % 26));
    // 5 to 12 letters, counting the capital already in place, hence the loop from 1.
    size_t len = 5 + rng() % 8;
    for (size_t k = 1; k < len; ++k) w += letters[rng() % 26];
    words.push_back(w);
  }
  return words;
}

formatting::FormattingSettings settings(size_t rules) {
  formatting::FormattingSettings s;
  s.built_in.space_before_punctuation = true;
  s.built_in.convert_text_numbers = true;
  for (size_t i = 0; i < rules; ++i) {
    formatting::FormattingRule r;
    r.id = std::to_string(i);
    r.enabled = true;
    // 100 rules split into 34 Smart, 33 Exact and 33 Regex. Only rules 0, 1 and 2 have triggers
    // made of transcript words; the others cost a search.
    switch (i % 3) {
      case 0:
        r.match_mode = formatting::MatchMode::Smart;
        r.trigger = i == 0 ? "new line" : "trigger" + std::to_string(i);
        r.replacement = i == 0 ? "\n" : "replacement " + std::to_string(i);
        break;
      case 1:
        r.match_mode = formatting::MatchMode::Exact;
        // The leading space belongs to the trigger, so cutting it from "so um okay" leaves a
        // single space.
        r.trigger = i == 1 ? " um" : "exact" + std::to_string(i);
        r.replacement = "";
        break;
      default:
        r.match_mode = formatting::MatchMode::Regex;
        r.trigger = i == 2 ? "\\bokay\\b" : "(?i)\\bpattern" + std::to_string(i) + "\\w*";
        r.replacement = "OK";
        break;
    }
    s.rules.push_back(r);
  }
  return s;
}

void BM_ApplyDictionary(benchmark::State& state) {
  auto text = transcript(2000);
  auto words = dictionary(static_cast<size_t>(state.range(0)));
  // DoNotOptimize keeps the unused result alive, so the compiler cannot drop the call.
  for (auto _ : state) benchmark::DoNotOptimize(dictionary::apply_dictionary(text, words, {}));
}
BENCHMARK(BM_ApplyDictionary)->Arg(100)->Arg(1000)->Unit(benchmark::kMillisecond);

void BM_ApplyFormattingRules(benchmark::State& state) {
  auto text = transcript(2000);
  auto s = settings(100);
  for (auto _ : state) benchmark::DoNotOptimize(formatting::apply_formatting_rules(text, s));
}
BENCHMARK(BM_ApplyFormattingRules)->Unit(benchmark::kMillisecond);

// The whole stage of a chunk: correction, then formatting with highlights.
void BM_TextStage(benchmark::State& state) {
  auto text = transcript(2000);
  auto words = dictionary(static_cast<size_t>(state.range(0)));
  auto s = settings(100);
  for (auto _ : state) {
    // Each pass starts again from the uncorrected text, so no iteration gets an already corrected
    // one.
    auto corrected = dictionary::apply_dictionary(text, words, {});
    benchmark::DoNotOptimize(formatting::compute_highlights(corrected, s, words));
  }
}
BENCHMARK(BM_TextStage)->Arg(100)->Arg(1000)->Unit(benchmark::kMillisecond);

}  // namespace

// Stays outside the unnamed namespace because it defines main.
BENCHMARK_MAIN();
