#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "dictionary/dictionary.h"
#include "formatting_rules/highlighter.h"

namespace quorril::formatting {
namespace {

// The preview thread and the chunk worker run the whole stage at the same
// time, sharing the pattern cache; every thread must see the single-threaded
// result.
TEST(TextStage, GivesTheSameResultFromSeveralThreadsAtOnce) {
  FormattingSettings s;
  s.built_in.convert_text_numbers = true;
  for (int i = 0; i < 30; ++i)
    s.rules.push_back({std::to_string(i), "word" + std::to_string(i), "W" + std::to_string(i), true,
                       static_cast<MatchMode>(i % 3), std::nullopt});
  std::vector<std::string> words = {"Kubernetes", "GitHub"};
  std::string text;
  for (int i = 0; i < 200; ++i)
    text += "kubernetis git hub word" + std::to_string(i % 40) + " twenty one ";
  auto stage = [&] {
    return compute_highlights(dictionary::apply_dictionary(text, words, {}), s, words);
  };
  const auto expected = stage();
  std::vector<std::thread> threads;
  std::vector<int> mismatches(4, 0);
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int n = 0; n < 20; ++n) {
        auto got = stage();
        if (got.text != expected.text || got.spans != expected.spans) ++mismatches[t];
      }
    });
  }
  for (auto& th : threads) th.join();
  for (int m : mismatches) EXPECT_EQ(m, 0);
}

}  // namespace
}  // namespace quorril::formatting
