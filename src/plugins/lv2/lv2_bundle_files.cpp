#include "plugins/lv2/lv2_bundle_files.h"

#include "platform/bounded_file.h"

#include <serd/serd.h>

#include <algorithm>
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

SerdStatus ignoreError(void*, const SerdError*) { return SERD_SUCCESS; }

struct EnvFree {
  void operator()(SerdEnv* env) const { serd_env_free(env); }
};
struct ReaderFree {
  void operator()(SerdReader* reader) const { serd_reader_free(reader); }
};

// What the statement sink collects.
struct SeeAlso {
  SerdEnv* env;
  std::vector<std::string> files;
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

SerdStatus onBase(void* handle, const SerdNode* uri) {
  return serd_env_set_base_uri(static_cast<SeeAlso*>(handle)->env, uri);
}

SerdStatus onPrefix(void* handle, const SerdNode* name, const SerdNode* uri) {
  return serd_env_set_prefix(static_cast<SeeAlso*>(handle)->env, name, uri);
}

SerdStatus onStatement(void* handle, SerdStatementFlags, const SerdNode*, const SerdNode*, const SerdNode* predicate,
                       const SerdNode* object, const SerdNode*, const SerdNode*) {
  auto* found = static_cast<SeeAlso*>(handle);
  if (expanded(found->env, predicate) != kSeeAlso) return SERD_SUCCESS;
  const std::string uri = expanded(found->env, object);
  if (uri.rfind("file:", 0) != 0) return SERD_SUCCESS;
  std::uint8_t* path = serd_file_uri_parse(reinterpret_cast<const std::uint8_t*>(uri.c_str()), nullptr);
  if (path) {
    std::string text(reinterpret_cast<const char*>(path));
    if (std::find(found->files.begin(), found->files.end(), text) == found->files.end())
      found->files.push_back(std::move(text));
  }
  serd_free(path);
  return SERD_SUCCESS;
}

// One file read for lilv: why it must not be, empty when it may. A file that
// is missing or unreadable passes, and text is then empty.
std::string fileHazard(const std::string& path, std::string& text) {
  switch (platform::readBoundedFile(path, kMaxLv2FileBytes, text)) {
    case platform::BoundedRead::Read:
      return lv2TurtleHazard(text);
    case platform::BoundedRead::Missing:
    case platform::BoundedRead::Unreadable:
      return {};
    case platform::BoundedRead::NotRegular:
      return "not a regular file";
    case platform::BoundedRead::TooLarge:
      return "larger than " + std::to_string(kMaxLv2FileBytes >> 20) + " MiB";
  }
  return {};
}

}  // namespace

std::string lv2TurtleHazard(std::string_view text) {
  int depth = 0;
  std::size_t i = 0;
  const std::size_t n = text.size();
  while (i < n) {
    const char c = text[i];
    if (c == '#') {  // a comment, to the end of the line
      while (i < n && text[i] != '\n' && text[i] != '\r') ++i;
    } else if (c == '<') {
      const std::size_t close = text.find('>', i + 1);
      if (close == std::string_view::npos) return "ends inside an IRI";
      i = close + 1;
    } else if (c == '"' || c == '\'') {
      // A string, short or long ("""...""" may hold line breaks and single
      // quotes); its end is left to the reader, which stops there.
      const bool isLong = i + 2 < n && text[i + 1] == c && text[i + 2] == c;
      i += isLong ? 3 : 1;
      for (;;) {
        if (i >= n) return {};
        if (text[i] == '\\') {
          i += 2;
        } else if (text[i] == c && (!isLong || (i + 2 < n && text[i + 1] == c && text[i + 2] == c))) {
          i += isLong ? 3 : 1;
          break;
        } else if (!isLong && (text[i] == '\n' || text[i] == '\r')) {
          break;  // a short string ends at its line, for the reader too
        } else {
          ++i;
        }
      }
    } else if (c == '\\') {  // an escape in a prefixed name
      i += 2;
    } else {
      if (c == '[' || c == '(') {
        if (++depth > kMaxLv2Nesting) return "nested too deeply";
      } else if ((c == ']' || c == ')') && depth > 0) {
        --depth;
      }
      ++i;
    }
  }
  return {};
}

std::vector<std::string> lv2SeeAlsoFiles(std::string_view text, const std::string& baseUri) {
  const SerdNode base = serd_node_from_string(SERD_URI, reinterpret_cast<const std::uint8_t*>(baseUri.c_str()));
  const std::unique_ptr<SerdEnv, EnvFree> env(serd_env_new(&base));
  if (!env) return {};
  SeeAlso found{env.get(), {}};
  const std::unique_ptr<SerdReader, ReaderFree> reader(
      serd_reader_new(SERD_TURTLE, &found, nullptr, onBase, onPrefix, onStatement, nullptr));
  if (!reader) return {};
  serd_reader_set_strict(reader.get(), false);  // as lenient as lilv
  serd_reader_set_error_sink(reader.get(), ignoreError, nullptr);
  TextSource source{text};
  serd_reader_read_source(reader.get(), readText, noStreamError, &source,
                          reinterpret_cast<const std::uint8_t*>(baseUri.c_str()), 4096);
  return std::move(found.files);
}

std::string checkLv2BundleFiles(const std::string& bundle) {
  const std::string manifest = bundle + "/manifest.ttl";
  std::string text;
  if (std::string why = fileHazard(manifest, text); !why.empty()) return manifest + ": " + why;
  if (text.empty()) return {};
  SerdNode uri =
      serd_node_new_file_uri(reinterpret_cast<const std::uint8_t*>(manifest.c_str()), nullptr, nullptr, true);
  const std::string base = uri.buf ? reinterpret_cast<const char*>(uri.buf) : "";
  serd_node_free(&uri);
  for (const std::string& file : lv2SeeAlsoFiles(text, base)) {
    std::string data;
    if (std::string why = fileHazard(file, data); !why.empty()) return file + ": " + why;
  }
  return {};
}

}  // namespace kelp::bridge
