// The bridge's name conversion on its own: nanoseconds per listed name for
// plain ASCII names and for names with a two-byte character, the form the
// listing hands to NewStringUTF.
//
// Rows: name, median, unit, q1, q3 (tab-separated), over 21 rounds.

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "modified_utf8.h"

namespace {

double perName(const std::vector<std::vector<char>>& names) {
    std::string scratch;
    size_t sink = 0;
    const auto start = std::chrono::steady_clock::now();
    for (int pass = 0; pass < 20; ++pass) {
        for (const auto& n : names) {
            const char* text = tolm::nameToModifiedUtf8(n.data(), n.size(), &scratch);
            sink += static_cast<unsigned char>(text[0]);
        }
    }
    const std::chrono::duration<double, std::nano> took = std::chrono::steady_clock::now() - start;
    if (sink == 1) std::puts("");  // keeps the loop
    return took.count() / (20.0 * static_cast<double>(names.size()));
}

void row(const char* name, std::vector<double> v) {
    std::sort(v.begin(), v.end());
    const auto at = [&v](double p) { return v[static_cast<size_t>(p * static_cast<double>(v.size() - 1))]; };
    std::printf("%s\t%.3f\tns/name\t%.3f\t%.3f\n", name, at(0.5), at(0.25), at(0.75));
}

}  // namespace

int main() {
    std::vector<std::vector<char>> ascii, accented;
    for (int i = 0; i < 50000; ++i) {
        const std::string a = "IMG_" + std::to_string(100000 + i) + ".jpg";
        const std::string b = "caf\xC3\xA9-" + std::to_string(100000 + i) + ".txt";
        ascii.emplace_back(a.c_str(), a.c_str() + a.size() + 1);
        accented.emplace_back(b.c_str(), b.c_str() + b.size() + 1);
    }
    std::vector<double> x, y;
    for (int r = 0; r < 21; ++r) {
        x.push_back(perName(ascii));
        y.push_back(perName(accented));
    }
    row("names.ascii.per_name", x);
    row("names.two_byte.per_name", y);
}
