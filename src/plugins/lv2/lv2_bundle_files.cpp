#include "plugins/lv2/lv2_bundle_files.h"

#include "platform/bounded_file.h"

#include <serd/serd.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <memory>

namespace kelp::bridge {

namespace {

constexpr const char* kSeeAlso = "http://www.w3.org/2000/01/rdf-schema#seeAlso";

// The text as the reader's source: pages of it as fread would give them, so
// that the reader meets the end of the text as it meets the end of a file
// (from a string it spins at the end of many more constructs).
struct TextSource {
  std::string_view text;
  std::size_t at = 0;
};

std::size_t readText(void* buffer, std::size_t size, std::size_t count, void* stream) {
  auto* source = static_cast<TextSource*>(stream);
  const std::size_t want = size * count;
  const std::size_t n = std::min(want, source->text.size() - source->at);
  std::memcpy(buffer, source->text.data() + source->at, n);
  source->at += n;
  return size == 0 ? 0 : n / size;
}

int noStreamError(void*) { return 0; }

// Counts what the reader found wrong instead of printing it.
SerdStatus countError(void* handle, const SerdError*) {
  ++*static_cast<int*>(handle);
  return SERD_SUCCESS;
}

struct EnvFree {
  void operator()(SerdEnv* env) const { serd_env_free(env); }
};
struct ReaderFree {
  void operator()(SerdReader* reader) const { serd_reader_free(reader); }
};

// What the statement sink collects.
struct SeeAlso {
  SerdEnv* env;
  std::vector<std::string>* files;  // null: none wanted
};

// The node in full (prefix expanded, relative URI resolved), empty when it
// is neither a URI nor a prefixed name the text declared.
std::string expanded(const SerdEnv* env, const SerdNode* node) {
  if (!node || (node->type != SERD_URI && node->type != SERD_CURIE)) return {};
  SerdNode full = serd_env_expand_node(env, node);
  std::string text = full.buf ? std::string(reinterpret_cast<const char*>(full.buf), full.n_bytes) : std::string();
  serd_node_free(&full);
  return text;
}

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

SerdStatus onBase(void* handle, const SerdNode* uri) {
  return serd_env_set_base_uri(static_cast<SeeAlso*>(handle)->env, uri);
}

SerdStatus onPrefix(void* handle, const SerdNode* name, const SerdNode* uri) {
  return serd_env_set_prefix(static_cast<SeeAlso*>(handle)->env, name, uri);
}

SerdStatus onStatement(void* handle, SerdStatementFlags, const SerdNode*, const SerdNode*, const SerdNode* predicate,
                       const SerdNode* object, const SerdNode*, const SerdNode*) {
  auto* found = static_cast<SeeAlso*>(handle);
  if (!found->files || expanded(found->env, predicate) != kSeeAlso) return SERD_SUCCESS;
  const std::string path = lv2FileUriPath(expanded(found->env, object));
  if (!path.empty() && std::find(found->files->begin(), found->files->end(), path) == found->files->end())
    found->files->push_back(path);
  return SERD_SUCCESS;
}

// The bytes that change the state of a Turtle text or its depth.
constexpr std::array<bool, 256> kMarks = [] {
  std::array<bool, 256> marks{};
  for (const unsigned char c : std::string_view("#<\"'\\[]()")) marks[c] = true;
  return marks;
}();

// The first mark at or after i, or the text's size.
std::size_t nextMark(std::string_view text, std::size_t i) {
  while (i < text.size() && !kMarks[static_cast<unsigned char>(text[i])]) ++i;
  return i;
}

// Why a file must not be opened by lilv, as the scan's failure gives it
// after the file's path; empty when it may.
std::string judgement(platform::BoundedRead got) {
  static_assert(kMaxLv2FileBytes == std::uint64_t{16} << 20, "the sentence below names the limit");
  switch (got) {
    case platform::BoundedRead::Read:
    case platform::BoundedRead::Missing:
    case platform::BoundedRead::Unreadable:
      return {};
    case platform::BoundedRead::NotRegular:
      return ": not a regular file";
    case platform::BoundedRead::TooLarge:
      return ": larger than 16 MiB";
  }
  return {};
}

// Why a text must not be read by lilv, in the same form.
std::string judgement(TurtleHazard hazard) {
  switch (hazard) {
    case TurtleHazard::None:
      return {};
    case TurtleHazard::TooDeep:
      return ": nested too deeply";
    case TurtleHazard::OpenIri:
      return ": ends inside an IRI";
    case TurtleHazard::NulByte:
      return ": holds a NUL byte";
  }
  return {};
}

// The file URI of a path, as lilv names the file.
std::string fileUri(const std::string& path) {
  SerdNode uri = serd_node_new_file_uri(reinterpret_cast<const std::uint8_t*>(path.c_str()), nullptr, nullptr, true);
  std::string text = uri.buf ? reinterpret_cast<const char*>(uri.buf) : "";
  serd_node_free(&uri);
  return text;
}

}  // namespace

TurtleHazard lv2TurtleHazard(std::string_view text) {
  // Turtle text has no NUL; the reader ends a comment, a name or an IRI at
  // one as at the end of the file, and then spins.
  if (text.find('\0') != std::string_view::npos) return TurtleHazard::NulByte;
  int depth = 0;
  std::size_t i = 0;
  const std::size_t n = text.size();
  while ((i = nextMark(text, i)) < n) {
    const char c = text[i];
    if (c == '#') {  // a comment, to the end of the line
      i = text.find_first_of("\r\n", i);
      if (i == std::string_view::npos) break;
    } else if (c == '<') {
      const std::size_t close = text.find('>', i + 1);
      if (close == std::string_view::npos) return TurtleHazard::OpenIri;
      i = close + 1;
    } else if (c == '"' || c == '\'') {
      // A string, short or long ("""...""" may hold line breaks and single
      // quotes); its end is left to the reader, which stops there.
      const bool isLong = i + 2 < n && text[i + 1] == c && text[i + 2] == c;
      const char stops[] = {c, '\\', isLong ? c : '\n', isLong ? c : '\r', '\0'};
      i += isLong ? 3 : 1;
      for (;;) {
        i = text.find_first_of(stops, i);
        if (i == std::string_view::npos) return TurtleHazard::None;
        if (text[i] == '\\') {
          i += 2;
        } else if (text[i] != c) {
          break;  // a short string ends at its line, for the reader too
        } else if (!isLong) {
          ++i;
          break;
        } else if (i + 2 < n && text[i + 1] == c && text[i + 2] == c) {
          i += 3;
          break;
        } else {
          ++i;
        }
      }
    } else if (c == '\\') {  // an escape in a prefixed name
      i += 2;
    } else {
      if (c == '[' || c == '(') {
        if (++depth > kMaxLv2Nesting) return TurtleHazard::TooDeep;
      } else if (depth > 0) {
        --depth;
      }
      ++i;
    }
    if (i >= n) break;
  }
  return TurtleHazard::None;
}

bool lv2TurtleParses(std::string_view text, const std::string& baseUri, std::vector<std::string>* seeAlso) {
  if (lv2TurtleHazard(text) != TurtleHazard::None) return false;
  const SerdNode base = serd_node_from_string(SERD_URI, reinterpret_cast<const std::uint8_t*>(baseUri.c_str()));
  const std::unique_ptr<SerdEnv, EnvFree> env(serd_env_new(&base));
  if (!env) return false;
  SeeAlso found{env.get(), seeAlso};
  const std::unique_ptr<SerdReader, ReaderFree> reader(
      serd_reader_new(SERD_TURTLE, &found, nullptr, onBase, onPrefix, onStatement, nullptr));
  if (!reader) return false;
  // Strict: it stops at the first error, where a lenient reader skips a line
  // and may then spin at the end of the text.
  serd_reader_set_strict(reader.get(), true);
  int errors = 0;
  serd_reader_set_error_sink(reader.get(), countError, &errors);
  TextSource source{text};
  const SerdStatus status = serd_reader_read_source(reader.get(), readText, noStreamError, &source,
                                                    reinterpret_cast<const std::uint8_t*>(baseUri.c_str()), 4096);
  // An empty text is a failure to the reader, but no error.
  return (status == SERD_SUCCESS || status == SERD_FAILURE) && errors == 0;
}

Lv2DataFile checkLv2DataFile(const std::string& path) {
  std::string text;
  const platform::BoundedRead got = platform::readBoundedFile(path, kMaxLv2FileBytes, text);
  Lv2DataFile file;
  file.refused = judgement(got);
  if (got != platform::BoundedRead::Read) return file;
  file.refused = judgement(lv2TurtleHazard(text));
  file.parses = file.refused.empty() && lv2TurtleParses(text, fileUri(path));
  return file;
}

std::string checkLv2BundleFiles(const std::string& bundle) {
  const std::string manifest = bundle + "/manifest.ttl";
  std::string text;
  const platform::BoundedRead got = platform::readBoundedFile(manifest, kMaxLv2FileBytes, text);
  if (got == platform::BoundedRead::Missing) return {};  // no bundle there: lilv finds nothing
  if (std::string why = judgement(got); !why.empty()) return manifest + why;
  if (got != platform::BoundedRead::Read) return kLv2ManifestUnreadable;
  if (std::string why = judgement(lv2TurtleHazard(text)); !why.empty()) return manifest + why;
  std::vector<std::string> files;
  if (!lv2TurtleParses(text, fileUri(manifest), &files)) return kLv2ManifestUnreadable;
  // Only opened: lilv reads a plug-in's data files when asked about the
  // plug-in (checkLv2DataFile reads them first), and the others, presets
  // mostly, not at all here.
  for (const std::string& file : files) {
    if (std::string why = judgement(platform::checkBoundedFile(file, kMaxLv2FileBytes)); !why.empty())
      return file + why;
  }
  return {};
}

std::string lv2FileUriPath(std::string_view uri) {
  if (!uri.starts_with("file:")) return {};
  uri.remove_prefix(5);
  if (uri.starts_with("//")) {
    uri.remove_prefix(2);
    const std::size_t slash = uri.find('/');
    if (slash == std::string_view::npos) return {};
    if (const std::string_view host = uri.substr(0, slash); !host.empty() && host != "localhost") return {};
    uri.remove_prefix(slash);
  }
  std::string path;
  for (std::size_t i = 0; i < uri.size(); ++i) {
    const int high = uri[i] == '%' && i + 2 < uri.size() ? hexValue(uri[i + 1]) : -1;
    const int low = high >= 0 ? hexValue(uri[i + 2]) : -1;
    if (low >= 0) {
      path.push_back(static_cast<char>(high * 16 + low));
      i += 2;
    } else {
      path.push_back(uri[i]);
    }
  }
  return path;
}

}  // namespace kelp::bridge
