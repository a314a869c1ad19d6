// Reads lines from standard input and writes each with its spoken numbers as
// digits: numbers_cli LANGUAGE [THRESHOLD]. Used by the number oracle test.
#include <iostream>
#include <string>

#include "formatting_rules/numbers/numbers.h"

int main(int argc, char** argv) {
  using namespace quorril::formatting::numbers;
  Language language = language_from_code(argc > 1 ? argv[1] : "en");
  double threshold = argc > 2 ? std::stod(argv[2]) : 0.0;
  std::string line;
  while (std::getline(std::cin, line))
    std::cout << convert_spoken_numbers(line, language, threshold) << '\n';
}
