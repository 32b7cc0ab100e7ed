#pragma once
// The locked COLMAP build that the pipeline drives: its version, its source commit and the
// identity of the offline vocabulary tree shipped in its engine folder, all in this one place.
// Kept free of dependencies so that the stand-in engines can print the same banner and lay out
// the same vocabulary file.
#include <cstdint>
#include <string_view>

namespace tz::engines {

inline constexpr std::string_view kLockedColmapVersion = "4.2.1";
inline constexpr std::string_view kLockedColmapCommit = "bd1fcf654d2dd8fefa1466999c190a246f83f4b9";
inline constexpr std::string_view kLockedColmapShortCommit = kLockedColmapCommit.substr(0, 7);

// The offline vocabulary tree shipped in the engine folder is the generated file of
// `offline_vocabulary_byte`, 790531 bytes long (the stand-in engine writes it with its
// "stand_in_vocab_tree" command); its identity is the "offlineVocabulary" object of the runtime
// lock record below, the one place that holds it.
// Byte `i` of the shipped vocabulary file.
constexpr uint8_t offline_vocabulary_byte(uint64_t i) {
  return static_cast<uint8_t>((i * 2654435761ULL) >> 13);
}

// The COLMAP runtime lock record carried inside the program. The vocabulary identity is read
// from its "offlineVocabulary" object.
inline constexpr std::string_view kColmapRuntimeLock = R"({
  "schemaVersion": 1,
  "repository": "tremozin/colmap-runtime",
  "releaseTag": "colmap-4.2.1-r1",
  "runtimeRevision": 1,
  "colmapVersion": "4.2.1",
  "sourceCommit": "bd1fcf654d2dd8fefa1466999c190a246f83f4b9",
  "scriptCommit": "bd1fcf654d2dd8fefa1466999c190a246f83f4b9",
  "disabledFeatures": [],
  "cudaRelease": "12.8",
  "gpuArchitectures": [],
  "offlineVocabulary": {
    "path": "lib/colmap/vocab_tree_faiss_flickr100K_words256K.bin",
    "sha256": "2ef085c11959a88a6a805d47b6f7030bbff21e11917a80cd1e65f580ef64375f",
    "bytes": 790531
  },
  "platforms": {
    "linux": {"architecture": "x86_64", "destination": "engines/linux/colmap"}
  }
})";

}  // namespace tz::engines
