/*
 * Turns the configured exit list files, or the default ACL files, into parsed ranges, a generation
 * hash and lines to log. loadExitLists gets the four paths from exitListFiles, reads the files,
 * then parses their texts, and returns at the first of these two stages that reports errors. A
 * result therefore carries either `lines` with `generation`, or `error` alone.
 */
#include "collector/commands/exit_lists.hpp"

#include <sodium.h>

#include <algorithm>
#include <array>
#include <filesystem>

namespace netcheck::collector {

namespace {

// Each text after its line's name and its length: no two sets of lists
// hash alike by moving bytes from one list to the next.
std::string generationOf(const std::vector<ExitListText>& lists) {
  crypto_generichash_state hash;
  crypto_generichash_init(&hash, nullptr, 0, crypto_generichash_BYTES);
  for (const ExitListText& list : lists) {
    const std::string head =
        std::string(lineInfo(list.line).name) + ' ' + std::to_string(list.text.size()) + '\n';
    crypto_generichash_update(&hash, reinterpret_cast<const unsigned char*>(head.data()),
                              head.size());
    crypto_generichash_update(&hash, reinterpret_cast<const unsigned char*>(list.text.data()),
                              list.text.size());
  }
  std::array<unsigned char, crypto_generichash_BYTES> digest{};
  crypto_generichash_final(&hash, digest.data(), digest.size());
  // Two hex digits a byte and the closing zero that sodium_bin2hex writes: a 32-byte digest needs
  // 65 characters.
  std::array<char, crypto_generichash_BYTES * 2 + 1> hex{};
  sodium_bin2hex(hex.data(), hex.size(), digest.data(), digest.size());
  return hex.data();
}

// The first of `errors`, and how many more there are.
std::string firstError(const std::vector<std::string>& errors) {
  // `errors` must not be empty, which both callers check first. Three errors give the first one
  // followed by " (and 2 more)".
  std::string error = errors.front();
  if (errors.size() > 1)
    error += " (and " + std::to_string(errors.size() - 1) + " more)";
  return error;
}

}  // namespace

std::array<std::string, 4> exitListFiles(const Config& config) {
  // A configured set is taken whole: a line it leaves empty gets no default file in its place.
  if (config.exitLists)
    return *config.exitLists;
  std::array<std::string, 4> files;
  const auto acls = aclFiles(std::string(kDefaultAclDirectory));
  for (std::size_t i = 0; i < files.size(); ++i)
    files[i] = acls[i].string();
  return files;
}

LoadedExitLists loadExitLists(const Config& config) {
  std::array<std::filesystem::path, 4> files;
  const std::array<std::string, 4> named = exitListFiles(config);
  std::copy(named.begin(), named.end(), files.begin());
  const ExitListFiles read =
      readExitLists(files, config.exitLists ? MissingList::refused : MissingList::passedOver);
  LoadedExitLists loaded;
  if (!read.errors.empty()) {
    loaded.error = firstError(read.errors);
    return loaded;
  }
  // Filled through a non-const pointer, since parse changes it; `loaded.lines` then holds it as
  // const, so its users cannot alter it.
  auto lines = std::make_shared<ExitLines>();
  const ExitListsResult result = lines->parse(read.lists);
  if (!result.errors.empty()) {
    loaded.error = firstError(result.errors);
    return loaded;
  }
  loaded.lines = std::move(lines);
  loaded.generation = generationOf(read.lists);
  for (const std::string& warning : result.warnings)
    loaded.log.push_back("exit lists: " + warning);
  if (!read.missing.empty()) {
    std::string line = "exit lists: no ";
    for (std::size_t i = 0; i < read.missing.size(); ++i)
      line += (i == 0 ? "" : ", ") + read.missing[i];
    loaded.log.push_back(line + "; those lines' exits are unknown");
  }
  return loaded;
}

}  // namespace netcheck::collector
