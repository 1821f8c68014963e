// docs/protocol.md, checked so that it cannot drift from the bridge: its
// marked examples are sent to a real bridge (our test plug-ins behind it) and
// the answers compared, its hex frames and states go through the real
// decoders, and its tables and error lists are held against the protocol's
// constants and the texts in the source. The comment at the top of the
// document says how examples are marked.

#include "broker_process.h"
#include "net/ws_test_peer.h"

#include "broker/instances/child_link.h"
#include "formats/audio_frame.h"
#include "formats/event_kinds.h"
#include "formats/json_text.h"
#include "formats/protocol.h"
#include "formats/state_blob.h"
#include "host/editor_title.h"
#include "net/base64.h"
#include "net/hand_off_code.h"
#include "net/ws_connection.h"
#include "net/ws_outbox.h"
#include "net/ws_server.h"
#include "platform/editor_window.h"

#include "kelp_build_config.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <cctype>
#include <netinet/in.h>
#include <sys/socket.h>

#include <deque>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace kelp::bridge::testing {
namespace {

using test::Bytes;
using test::RawPeer;

constexpr auto kMessageWait = std::chrono::seconds(30);  // a load or a scan answers well within this

// ---------------------------------------------------------------- the document

// One fenced block whose info string gives it a role ("json reply excerpt").
struct Block {
  std::string lang, role;
  bool excerpt = false;
  std::string text;
  int line = 0;
};

using Table = std::vector<std::vector<std::string>>;  // body rows of cells, header dropped

struct Doc {
  std::vector<Block> blocks;
  std::map<std::string, Table> tables;              // by the name in "<!-- table: NAME -->"
  std::vector<std::pair<int, std::string>> errors;  // (line, sentence) of each "<!-- errors -->" bullet
};

std::string trim(const std::string& s) {
  const auto b = s.find_first_not_of(" \t\r\n");
  if (b == std::string::npos) return {};
  return s.substr(b, s.find_last_not_of(" \t\r\n") - b + 1);
}

// A cell as the reader sees it, without code marks.
std::string plain(std::string cell) {
  std::erase(cell, '`');
  return trim(cell);
}

std::vector<std::string> words(const std::string& s) {
  std::istringstream in(s);
  std::vector<std::string> out;
  for (std::string w; in >> w;) out.push_back(w);
  return out;
}

Doc readDoc() {
  Doc doc;
  std::ifstream in(KELP_SOURCE_DIR "/docs/protocol.md");
  EXPECT_TRUE(in) << "docs/protocol.md is missing";
  std::string line;
  int number = 0;
  bool inFence = false;
  std::optional<Block> block;  // the fenced block being read, when it is a checked one
  std::string tableName;
  Table rows;
  bool inErrors = false, listed = false;  // in an "errors" list; it has a bullet yet
  const auto endTable = [&] {
    if (!tableName.empty() && rows.size() >= 2) doc.tables[tableName] = Table(rows.begin() + 2, rows.end());
    tableName.clear();
    rows.clear();
  };
  while (std::getline(in, line)) {
    ++number;
    if (inFence) {
      if (line.rfind("```", 0) == 0) {
        if (block) doc.blocks.push_back(std::move(*block));
        block.reset();
        inFence = false;
      } else if (block) {
        block->text += line + "\n";
      }
      continue;
    }
    if (line.rfind("```", 0) == 0) {
      inFence = true;
      const std::vector<std::string> info = words(line.substr(3));
      if (info.size() >= 2) block = Block{info[0], info[1], info.size() > 2 && info[2] == "excerpt", {}, number};
      continue;
    }
    if (line.rfind("<!-- table: ", 0) == 0) {
      endTable();
      tableName = trim(line.substr(12, line.find("-->") - 12));
      continue;
    }
    if (line == "<!-- errors -->") {
      inErrors = true;
      listed = false;
      continue;
    }
    if (!tableName.empty()) {
      if (line.rfind('|', 0) == 0) {
        std::vector<std::string> cells;
        std::string cell;
        std::istringstream cellsIn(line.substr(1));
        while (std::getline(cellsIn, cell, '|')) cells.push_back(trim(cell));
        rows.push_back(std::move(cells));
      } else if (!rows.empty()) {
        endTable();
      }
    }
    if (inErrors) {
      if (line.rfind("- ", 0) == 0) {
        const auto open = line.find('`');
        const auto close = open == std::string::npos ? open : line.find('`', open + 1);
        EXPECT_NE(close, std::string::npos)
            << "docs/protocol.md:" << number << ": an error bullet without a `sentence`";
        if (close != std::string::npos) doc.errors.emplace_back(number, line.substr(open + 1, close - open - 1));
        listed = true;
      } else if (trim(line).empty() && listed) {
        inErrors = false;
      }
    }
  }
  endTable();
  return doc;
}

Json parse(const std::string& text) {
  Json j;
  std::string error;
  EXPECT_TRUE(parseJsonText(text, j, error)) << error << " in\n" << text;
  return j;
}

// The bytes of a hex block: on each line, the two-digit hex tokens up to the
// first word that is not one (the comment).
Bytes hexBytes(const std::string& text) {
  Bytes out;
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);) {
    for (const std::string& w : words(line)) {
      if (w.size() != 2 || !std::isxdigit(static_cast<unsigned char>(w[0])) ||
          !std::isxdigit(static_cast<unsigned char>(w[1])))
        break;
      out.push_back(static_cast<std::uint8_t>(std::stoi(w, nullptr, 16)));
    }
  }
  return out;
}

std::string hexOf(const std::vector<std::uint8_t>& bytes) {
  static const char digits[] = "0123456789abcdef";
  std::string out;
  for (std::uint8_t b : bytes) {
    out += digits[b >> 4];
    out += digits[b & 15];
  }
  return out;
}

// An HTTP head as written in the document, with the line ends of the wire.
std::string httpHead(const std::string& text) {
  std::string out;
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);) out += trim(line) + "\r\n";
  return out + "\r\n";
}

// Where `got` differs from what the document shows, or empty. Members named
// in the document's "varying" table must be there but may hold anything. In
// an excerpt, members and array entries the document leaves out are allowed.
std::string differs(const Json& want, const Json& got, bool excerpt, const std::set<std::string>& varying,
                    const std::string& at = "") {
  if (want.is_object() && got.is_object()) {
    for (const auto& [key, value] : want.items()) {
      const auto it = got.find(key);
      if (it == got.end()) return at + "/" + key + " is documented but not sent";
      if (varying.count(key)) continue;
      if (std::string d = differs(value, *it, excerpt, varying, at + "/" + key); !d.empty()) return d;
    }
    if (!excerpt)
      for (const auto& [key, value] : got.items())
        if (!want.contains(key)) return at + "/" + key + " is sent but not documented: " + value.dump();
    return {};
  }
  if (want.is_array() && got.is_array()) {
    if (!excerpt && want.size() != got.size())
      return at + ": documented " + std::to_string(want.size()) + " entries, sent " + std::to_string(got.size());
    std::size_t j = 0;
    for (std::size_t i = 0; i < want.size(); ++i, ++j) {
      const std::string where = at + "/" + std::to_string(i);
      if (!excerpt) {
        if (std::string d = differs(want[i], got[j], excerpt, varying, where); !d.empty()) return d;
        continue;
      }
      while (j < got.size() && !differs(want[i], got[j], excerpt, varying, where).empty()) ++j;
      if (j == got.size()) return where + " " + want[i].dump() + " is not among the entries sent, in order";
    }
    return {};
  }
  if (want.is_number() && got.is_number() && want.get<double>() == got.get<double>()) return {};
  if (want == got) return {};
  return (at.empty() ? "/" : at) + ": documented " + want.dump() + ", sent " + got.dump();
}

std::set<std::string> varyingMembers(const Doc& doc) {
  std::set<std::string> out;
  if (doc.tables.count("varying"))
    for (const auto& row : doc.tables.at("varying")) out.insert(plain(row.at(0)));
  return out;
}

// The fields of a frame as the document lists them under a hex frame.
Json frameFields(const Bytes& bytes) {
  std::string error;
  const std::optional<AudioFrame> f = decodeFrame(bytes.data(), bytes.size(), error);
  if (!f) return {{"error", error}};
  Json samples = Json::array();
  for (std::size_t c = 0; c < f->channels; ++c)
    samples.push_back(std::vector<float>(f->samples.begin() + static_cast<std::ptrdiff_t>(c * f->frames),
                                         f->samples.begin() + static_cast<std::ptrdiff_t>((c + 1) * f->frames)));
  Json events = Json::array();
  for (const NoteEvent& e : f->events)
    events.push_back(
        {{"offset", e.offset}, {"type", e.type}, {"channel", e.channel}, {"note", e.note}, {"velocity", e.velocity}});
  Json fields = {{"kind", f->kind},
                 {"instanceId", f->instanceId},
                 {"seq", f->seq},
                 {"channels", f->channels},
                 {"flags", f->flags},
                 {"frames", f->frames},
                 {"samplePosition", f->samplePosition},
                 {"samples", samples},
                 {"events", events}};
  // The last header word means something in error frames alone.
  if (f->kind == kFrameError) fields["reason"] = f->reason;
  return fields;
}

Json stateFields(const Bytes& bytes) {
  std::string error;
  const std::optional<StateBlob> blob = decodeState(bytes, error);
  if (!blob) return {{"error", error}};
  return {{"main", hexOf(blob->component)}, {"secondary", hexOf(blob->controller)}};
}

// ---------------------------------------------------------------- the bridge

int connectLoopback(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0) << "no bridge on port " << port;
  return fd;
}

// NOLINTNEXTLINE(bugprone-exception-escape): only Json's noexcept default constructor, whose throw is unreachable
struct Message {
  enum Kind { Text, Binary, Closed } kind = Closed;
  std::string text;
  Bytes bytes;
  Json json;      // the parsed text, when it is JSON
  int code = -1;  // of a close frame; -1 when the stream just ended or nothing came
  std::string reason;

  bool isEvent() const { return kind == Text && json.is_object() && json.value("type", "") == "event"; }
  std::string describe() const {
    if (kind == Text) return "the text " + text;
    if (kind == Binary) return "the frame " + hexOf(bytes);
    return code < 0 ? std::string("nothing") : "close " + std::to_string(code) + " \"" + reason + "\"";
  }
};

// One upgraded connection, read ahead into an inbox so that replies and
// events can be taken in the order the document lists them.
class Connection {
 public:
  Connection(int port, const std::string& upgrade) : peer_(connectLoopback(port)) {
    peer_.send(upgrade);
    upgraded_ = peer_.readUntil("\r\n\r\n").rfind("HTTP/1.1 101 ", 0) == 0;
  }
  bool upgraded() const { return upgraded_; }

  void send(Opcode op, const Bytes& payload) { peer_.send(test::clientFrame(op, payload)); }

  Message nextNonEvent() {
    for (auto it = inbox_.begin(); it != inbox_.end(); ++it) {
      if (it->isEvent()) continue;
      Message m = std::move(*it);
      inbox_.erase(it);
      return m;
    }
    for (;;) {
      Message m = read();
      if (!m.isEvent()) return m;
      inbox_.push_back(std::move(m));
    }
  }

  // Empty once an event like `want` has arrived, else what arrived instead.
  std::string awaitEvent(const Json& want, bool excerpt, const std::set<std::string>& varying) {
    const auto matches = [&](const Message& m) {
      return m.isEvent() && differs(want, m.json, excerpt, varying).empty();
    };
    for (auto it = inbox_.begin(); it != inbox_.end(); ++it) {
      if (!matches(*it)) continue;
      inbox_.erase(it);
      return {};
    }
    for (;;) {
      Message m = read();
      if (matches(m)) return {};
      const bool ended = m.kind == Message::Closed;
      inbox_.push_back(std::move(m));
      if (ended) break;
    }
    std::string seen;
    for (const Message& m : inbox_) seen += "\n  " + m.describe();
    return "no such event arrived; still unread:" + seen;
  }

 private:
  Message read() {
    Message m;
    for (;;) {
      const std::optional<ParsedFrame> f = peer_.next(kMessageWait);
      if (!f) return m;
      if (f->opcode == Opcode::Close) {
        const test::ClosePayload c = RawPeer::closeOf(*f);
        m.code = c.code;
        m.reason = c.reason;
        return m;
      }
      if (f->opcode == Opcode::Binary) {
        m.kind = Message::Binary;
        m.bytes = f->payload;
        return m;
      }
      if (f->opcode == Opcode::Text) {
        m.kind = Message::Text;
        m.text.assign(f->payload.begin(), f->payload.end());
        std::string error;
        if (!parseJsonText(m.text, m.json, error)) m.json = nullptr;
        return m;
      }
    }
  }

  RawPeer peer_;
  bool upgraded_ = false;
  std::deque<Message> inbox_;
};

// Plays the document's examples, in order, against one bridge.
class Player {
 public:
  Player(int port, std::string announcement, std::set<std::string> varying)
      : port_(port), announcement_(std::move(announcement)), varying_(std::move(varying)) {}

  // Empty when the bridge did what the block shows, else how it did not.
  std::string play(const Block& b) {
    if (b.role == "announcement") return differs(parse(b.text), parse(announcement_), b.excerpt, varying_);
    if (b.lang == "http" && b.role == "request") {
      request_ = httpHead(b.text);
      return {};
    }
    if (b.lang == "http" && b.role == "response") return httpExchange(httpHead(b.text));
    if (b.role == "request") return send(b);
    if (b.role == "reply") return reply(b);
    if (b.role == "event") {
      if (!last_) return "an event before any request";
      return last_->awaitEvent(parse(b.text), b.excerpt, varying_);
    }
    if (b.role == "close") return close(b);
    if (b.role == "frame" || b.role == "state") return {};  // fields of a hex block: decoded elsewhere
    return "no such role";
  }

 private:
  std::string httpExchange(const std::string& want) {
    RawPeer peer(connectLoopback(port_));
    peer.send(request_);
    const std::string got = peer.readUntil("\r\n\r\n");
    if (got != want) return "the bridge answered\n" + got;
    if (upgrade_.empty() && got.rfind("HTTP/1.1 101 ", 0) == 0) upgrade_ = request_;
    return {};
  }

  std::string send(const Block& b) {
    Bytes payload;
    Opcode op = Opcode::Text;
    if (b.lang == "json") {
      const Json j = parse(b.text);
      const std::string text = toJsonText(j);
      payload.assign(text.begin(), text.end());
      if (j.is_object() && j.value("type", "") == "hello") {
        if (upgrade_.empty()) return "a hello before the document showed an accepted upgrade";
        connections_.push_back(std::make_unique<Connection>(port_, upgrade_));
        last_ = connections_.back().get();
        if (!last_->upgraded()) return "the upgrade was refused";
        last_->send(op, payload);
        return {};
      }
    } else if (b.lang == "text") {
      const std::string text = trim(b.text);
      payload.assign(text.begin(), text.end());
    } else if (b.lang == "hex") {
      payload = hexBytes(b.text);
      op = Opcode::Binary;
    } else {
      return "no way to send a " + b.lang + " request";
    }
    if (!main_) return "a command before an accepted hello";
    last_ = main_;
    last_->send(op, payload);
    return {};
  }

  std::string reply(const Block& b) {
    if (!last_) return "a reply before any request";
    const Message m = last_->nextNonEvent();
    if (b.lang == "hex") {
      if (m.kind != Message::Binary) return "expected a frame, got " + m.describe();
      return m.bytes == hexBytes(b.text) ? std::string() : "got " + m.describe();
    }
    if (m.kind != Message::Text || m.json.is_null()) return "expected JSON, got " + m.describe();
    if (std::string d = differs(parse(b.text), m.json, b.excerpt, varying_); !d.empty()) return d + "\nin " + m.text;
    if (m.json.value("type", "") == "hello" && m.json.value("ok", false)) main_ = last_;
    return {};
  }

  std::string close(const Block& b) {
    if (!last_) return "a close before any request";
    const std::string text = trim(b.text);
    const auto space = text.find(' ');
    const int code = std::stoi(text.substr(0, space));
    const std::string reason = space == std::string::npos ? "" : trim(text.substr(space));
    const Message m = last_->nextNonEvent();
    if (m.kind != Message::Closed || m.code != code || m.reason != reason) return "got " + m.describe();
    return {};
  }

  const int port_;
  const std::string announcement_;
  const std::set<std::string> varying_;
  std::string request_;  // the HTTP request of the last "http request" block
  std::string upgrade_;  // the first request the bridge upgraded; opens every connection
  std::vector<std::unique_ptr<Connection>> connections_;
  Connection* main_ = nullptr;  // the connection of the last accepted hello
  Connection* last_ = nullptr;  // where the last request went
};

const Block* firstBlock(const Doc& doc, const std::string& lang, const std::string& role) {
  for (const Block& b : doc.blocks)
    if (b.lang == lang && b.role == role) return &b;
  return nullptr;
}

// ---------------------------------------------------------------- tests

TEST(ProtocolDocTest, ExamplesAreWhatTheBridgeAnswers) {
  const Doc doc = readDoc();
  const Block* announcement = firstBlock(doc, "json", "announcement");
  ASSERT_NE(announcement, nullptr);
  // The document's own token, so that its hello examples hold it.
  const std::string token = parse(announcement->text).value("token", "");
  TempDir dir;
  const std::string bundles = KELP_TEST_VST3_DIR;
  BrokerProcess broker(
      {"--dev", "--scan-paths-only", "--vst3-path", bundles + "/KelpEffects.vst3", "--vst3-path",
       bundles + "/KelpCrashOnProcess.vst3"},
      // No display, as on a server: the document's hello says "editors":false.
      {{"KELP_BRIDGE_CACHE_DIR", dir / "cache"}, {"KELP_BRIDGE_TOKEN", token}, {"DISPLAY", std::nullopt}});
  const std::string line = broker.firstLine();
  broker.drainStderr();
  const Json listening = parse(line);
  ASSERT_TRUE(listening.is_object()) << line;

  Player player(listening.value("port", -1), line, varyingMembers(doc));
  for (const Block& documented : doc.blocks) {
    // The document shows a build with editor windows on a machine without a
    // display; a build without them says so in its own sentence instead.
    // It shows a build with LV2, which one without lists VST3 alone.
    Block b = documented;
    const auto replace = [&](const std::string& shown, const std::string& instead) {
      if (const auto at = b.text.find(shown); at != std::string::npos) b.text.replace(at, shown.size(), instead);
    };
    if (!build::kEditorWindows)
      replace("Could not open a window for this plugin.",
              "Plugin editor windows are not available on this system yet.");
    if (!build::kLv2) replace(R"("formats":["vst3","lv2"])", R"("formats":["vst3"])");
    const std::string failure = player.play(b);
    ASSERT_TRUE(failure.empty()) << "docs/protocol.md:" << b.line << " (" << b.lang << " " << b.role
                                 << "): " << failure;
  }
  broker.closeStdin();
  EXPECT_EQ(broker.wait(), 0);
}

TEST(ProtocolDocTest, HexExamplesDecodeToTheFieldsListed) {
  const Doc doc = readDoc();
  const std::set<std::string> none;
  std::optional<Bytes> hex;
  std::string lastState;  // Base64 of the last "state" an example showed
  int frames = 0, states = 0;
  for (const Block& b : doc.blocks) {
    const std::string where = "docs/protocol.md:" + std::to_string(b.line);
    if (b.lang == "hex") {
      hex = hexBytes(b.text);
      if (b.role == "state") {
        EXPECT_EQ(base64Encode(hex->data(), hex->size()), lastState) << where;
      }
      continue;
    }
    if (b.lang != "json") continue;
    const Json j = parse(b.text);
    if (j.is_object() && j.contains("state") && j["state"].is_string()) lastState = j["state"];
    if (b.role != "frame" && b.role != "state") continue;
    ASSERT_TRUE(hex) << where << ": fields without a hex block above them";
    const Json got = b.role == "frame" ? frameFields(*hex) : stateFields(*hex);
    EXPECT_EQ(differs(j, got, b.excerpt, none), "") << where << "\ndecoded: " << got.dump();
    ++(b.role == "frame" ? frames : states);
  }
  EXPECT_GT(frames, 0) << "the document shows no decoded frame";
  EXPECT_GT(states, 0) << "the document shows no decoded state";
}

std::string seconds(int ms) {
  std::ostringstream out;
  out << ms / 1000.0 << " s";
  return out.str();
}

// Each table's first column, as a map to the rest of the row.
std::map<std::string, std::vector<std::string>> rowsOf(const Doc& doc, const std::string& name) {
  std::map<std::string, std::vector<std::string>> out;
  EXPECT_TRUE(doc.tables.count(name)) << "no table \"" << name << "\"";
  if (!doc.tables.count(name)) return out;
  for (const auto& row : doc.tables.at(name))
    out[plain(row.at(0))] = std::vector<std::string>(row.begin() + 1, row.end());
  return out;
}

TEST(ProtocolDocTest, TablesHoldTheProtocolConstants) {
  const Doc doc = readDoc();

  const WsOutbox::Limits client;  // what every client connection gets
  const std::map<std::string, std::string> limits{
      {"Hello", seconds(kHelloTimeoutMs)},
      {"Largest message",
       std::to_string(kMaxMessageBytes >> 20) + " MiB (" + std::to_string(kMaxMessageBytes) + " bytes)"},
      {"Nesting of a message", std::to_string(kMaxJsonDepth) + " levels"},
      {"Connections at once", std::to_string(WsServer::kConnectionSlots)},
      {"Admission grace", seconds(static_cast<int>(WsServer::kAdmissionGrace.count()))},
      {"Waiting for a slot", seconds(static_cast<int>(WsServer::kAdmissionWait.count()))},
      {"Plug-ins loaded at once", std::to_string(kMaxInstances)},
      {"Editor windows open at once", std::to_string(kMaxOpenEditors)},
      {"Editor window title", std::to_string(kMaxEditorTitleChars) + " characters"},
      {"Editor raise", seconds(static_cast<int>(platform::kEditorRaiseInterval.count()))},
      {"Commands running at once", std::to_string(kMaxCommandThreads) + " per connection"},
      {"Commands to one plug-in at once", std::to_string(kMaxInstanceCommandThreads) + " per connection"},
      {"Commands held per connection",
       std::to_string(kMaxHeldCommands) + " and " + std::to_string(kMaxHeldCommandBytes >> 20) + " MiB"},
      {"Scan of one module", seconds(kVst3ScanTimeoutMs)},
      {"Memory of an LV2 scan", std::to_string(kLv2ScanMemoryBytes >> 30) + " GiB"},
      {"LV2 data file", std::to_string(kMaxLv2FileBytes >> 20) + " MiB"},
      {"Nesting in an LV2 data file", std::to_string(kMaxLv2Nesting) + " levels"},
      {"Host start", seconds(kHostReadyTimeoutMs)},
      {"Load", seconds(kLoadTimeoutMs)},
      {"Plug-in command", seconds(kCommandTimeoutMs)},
      {"Long plug-in command", seconds(kLongCommandTimeoutMs)},
      {"Unload grace", seconds(kQuitGraceMs)},
      {"Host not reading", seconds(ChildLink::kNotRespondingMs)},
      {"Audio waiting per plug-in", std::to_string(ChildLink::kMaxQueuedAudioBytes >> 10) + " KiB"},
      {"Audio waiting per client", std::to_string(client.maxAudioBytes >> 20) + " MiB"},
      {"Replies and events waiting per client", std::to_string(client.maxKeptBytes >> 20) + " MiB"},
      {"Reports of invalid audio", seconds(kNonFiniteReportIntervalMs)},
      {"Client not reading", seconds(static_cast<int>(client.stallLimit.count()))},
      {"Channels per block", "1 to " + std::to_string(kMaxFrameChannels)},
      {"Frames per block", "0 to " + std::to_string(kMaxFrameBlock)},
      {"Events per block", "0 to " + std::to_string(kMaxFrameEvents)},
      {"Frame header", std::to_string(kFrameHeaderBytes) + " bytes"},
      {"Files in one saved state",
       std::to_string(kMaxStateFiles) + ", " + std::to_string(kMaxStateFileBytes >> 20) + " MiB together"},
      {"Hand-off code", seconds(static_cast<int>(kHandOffCodeLifetime.count()))},
      {"Plug-ins' scratch home", std::to_string(kScratchBytes >> 20) + " MiB"},
  };
  std::map<std::string, std::string> documented;
  for (const auto& [what, rest] : rowsOf(doc, "limits")) documented[what] = rest.at(0);
  EXPECT_EQ(documented, limits);
  EXPECT_EQ(kLv2ScanTimeoutMs, kVst3ScanTimeoutMs) << "one row for a module of either format";

  EXPECT_EQ(plain(rowsOf(doc, "endpoint")["Subprotocol"].at(0)), kSubprotocol);
  const Block* announcement = firstBlock(doc, "json", "announcement");
  ASSERT_NE(announcement, nullptr);
  const Json listening = parse(announcement->text);
  EXPECT_EQ(listening.value("version", ""), kBridgeVersion);
  EXPECT_EQ(listening.value("protocol", 0), kBridgeProtocol);

  // Every command the bridge takes, who answers it and how long it may take.
  std::map<std::string, std::pair<std::string, std::string>> commands;
  for (std::string_view name : kBrokerCommands) commands[std::string(name)] = {"bridge", "—"};
  commands["unload"] = {"bridge", "—"};
  commands["load"].second = seconds(kLoadTimeoutMs);
  commands["scan"].second = seconds(kVst3ScanTimeoutMs) + " per module";
  for (const ForwardedCommand& c : kForwardedCommands)
    commands[std::string(c.name)] = {"plug-in", seconds(c.timeoutMs)};
  std::map<std::string, std::pair<std::string, std::string>> table;
  for (const auto& [name, rest] : rowsOf(doc, "commands")) table[name] = {rest.at(0), rest.at(1)};
  EXPECT_EQ(table, commands);

  // The members each command reads: all the bridge keeps of it and sends on.
  std::map<std::string, std::string> members;
  for (const CommandMembers& c : kCommandMembers) {
    std::string names;
    for (const CommandMember& m : c.members) {
      if (m.name.empty()) break;
      names += (names.empty() ? "" : ", ") + std::string(m.name);
    }
    members[std::string(c.cmd)] = names;
  }
  std::map<std::string, std::string> documentedMembers;
  for (const auto& [name, rest] : rowsOf(doc, "commands")) documentedMembers[name] = plain(rest.at(2));
  EXPECT_EQ(documentedMembers, members);

  std::set<std::string> events;
  for (const auto& [name, rest] : rowsOf(doc, "events")) events.insert(name);
  EXPECT_EQ(events, (std::set<std::string>{kEventScanProgress, kEventCrashed, kEventParamChanged, kEventLatencyChanged,
                                           kEventEditorClosed, kEventProcessError, kEventMonitorStopped}));

  // The kinds of event a block may carry, with their codes and sizes.
  std::map<std::string, std::vector<std::string>> kinds;
  for (const EventKind& k : eventKinds())
    kinds[std::to_string(k.code)] = {std::string(k.name), std::to_string(k.wireBytes)};
  std::map<std::string, std::vector<std::string>> documentedKinds;
  for (const auto& [code, rest] : rowsOf(doc, "event kinds")) documentedKinds[code] = {plain(rest.at(0)), rest.at(1)};
  EXPECT_EQ(documentedKinds, kinds);

  std::set<std::string> reasons;
  for (const auto& [reason, rest] : rowsOf(doc, "error frame reasons")) reasons.insert(reason);
  const std::uint32_t ourReasons[] = {kBlockNoReason, kBlockRefused,   kBlockUnknownInstance,
                                      kBlockStopped,  kBlockQueueFull, kBlockHostDied};
  std::set<std::string> expectedReasons;
  for (std::uint32_t r : ourReasons) expectedReasons.insert(std::to_string(r));
  EXPECT_EQ(reasons, expectedReasons);

  std::set<std::string> codes;
  for (const auto& [code, rest] : rowsOf(doc, "failure codes")) codes.insert(code);
  EXPECT_EQ(codes, (std::set<std::string>(kFailureCodes.begin(), kFailureCodes.end())));

  auto closes = rowsOf(doc, "close codes");
  const std::pair<std::uint16_t, const char*> ours[] = {
      {kCloseHelloExpected, kCloseHelloExpectedReason},
      {kCloseNotAuthorized, kCloseNotAuthorizedReason},
      {kCloseBusy, kCloseBusyReason},
      {kCloseGoingAway, kCloseGoingAwayReason},
      {WsConnection::kCloseNotReading, WsConnection::kCloseNotReadingReason}};
  for (const auto& [code, reason] : ours) {
    ASSERT_TRUE(closes.count(std::to_string(code))) << "close code " << code << " is not documented";
    EXPECT_EQ(plain(closes[std::to_string(code)].at(0)), reason) << code;
  }
}

// The sentences the document promises must be ones the code can send: each
// is found in the sources, with "N" and "…" standing for what varies. So for
// those of the error lists and those the failure codes table names (each a
// quoted phrase of more than one word there).
TEST(ProtocolDocTest, EveryErrorSentenceIsOneTheCodeSends) {
  const Doc doc = readDoc();
  ASSERT_FALSE(doc.errors.empty());
  std::string source;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(KELP_SOURCE_DIR "/src")) {
    const std::string ext = entry.path().extension().string();
    if (ext != ".cpp" && ext != ".h") continue;
    std::ifstream in(entry.path());
    source += std::string(std::istreambuf_iterator<char>(in), {});
  }
  source = std::regex_replace(source, std::regex(R"(\\")"), "\"");
  const std::regex placeholder("…|\\bN\\b");
  const auto expectSent = [&](const std::string& sentence, const std::string& where) {
    for (std::sregex_token_iterator piece(sentence.begin(), sentence.end(), placeholder, -1), end; piece != end;
         ++piece) {
      if (piece->length() == 0) continue;
      EXPECT_NE(source.find(*piece), std::string::npos) << where << ": no \"" << piece->str() << "\" in src/";
    }
  };
  for (const auto& [line, sentence] : doc.errors) expectSent(sentence, "docs/protocol.md:" + std::to_string(line));
  std::size_t tableSentences = 0;
  for (const auto& [code, rest] : rowsOf(doc, "failure codes")) {
    // Between the odd and the even backticks: what the cell quotes.
    std::istringstream cell(rest.at(1));
    bool inside = false;
    for (std::string part; std::getline(cell, part, '`'); inside = !inside) {
      if (!inside || part.find(' ') == std::string::npos) continue;
      expectSent(part, "failure code " + code);
      ++tableSentences;
    }
  }
  EXPECT_GT(tableSentences, 0u) << "the failure codes table names no sentence";
}

// And the other way: every sentence in the sources that a client may be sent
// is in the document. A sentence is a string literal that starts with a
// capitalised word and ends with a full stop, or with the space, "(" or ": "
// where what varies is joined on; comments are not read. Lower-case phrases
// (decoders, the transport) are covered by the lists themselves.
TEST(ProtocolDocTest, EverySentenceTheCodeSendsIsDocumented) {
  std::ifstream docIn(KELP_SOURCE_DIR "/docs/protocol.md");
  const std::string doc(std::istreambuf_iterator<char>(docIn), {});
  const std::regex literal(R"re("((?:[^"\\\n]|\\.)*)")re");
  const std::regex sentence(R"(^[A-Z][a-z]* .*(\.|[ (]|: )$)");
  std::size_t checked = 0;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(KELP_SOURCE_DIR "/src")) {
    const std::string ext = entry.path().extension().string();
    if (ext != ".cpp" && ext != ".h") continue;
    std::ifstream in(entry.path());
    int number = 0;
    for (std::string line; std::getline(in, line);) {
      ++number;
      if (trim(line).rfind("//", 0) == 0) continue;
      for (std::sregex_iterator m(line.begin(), line.end(), literal), end; m != end; ++m) {
        const std::string text = std::regex_replace((*m)[1].str(), std::regex(R"(\\")"), "\"");
        if (!std::regex_match(text, sentence)) continue;
        ++checked;
        EXPECT_NE(doc.find(trim(text)), std::string::npos)
            << entry.path().string() << ":" << number << ": \"" << text << "\" is not in docs/protocol.md";
      }
    }
  }
  EXPECT_GT(checked, 50u) << "the sentence pattern no longer finds the sources' sentences";
}

// The close that the document names for a client that never says hello.
// Waits out the hello time-out, so it is a test of its own.
TEST(ProtocolDocTest, SilentClientIsClosedAsDocumented) {
  const Doc doc = readDoc();
  auto closes = rowsOf(doc, "close codes");
  const std::string code = std::to_string(kCloseHelloExpected);
  ASSERT_TRUE(closes.count(code));
  const Block* upgrade = firstBlock(doc, "http", "request");
  ASSERT_NE(upgrade, nullptr);
  TempDir dir;
  BrokerProcess broker({"--dev", "--scan-paths-only"}, {{"KELP_BRIDGE_CACHE_DIR", dir / "cache"}});
  const Json listening = parse(broker.firstLine());
  broker.drainStderr();

  RawPeer peer(connectLoopback(listening.value("port", -1)));
  peer.send(httpHead(upgrade->text));
  ASSERT_EQ(peer.readUntil("\r\n\r\n").rfind("HTTP/1.1 101 ", 0), 0u);
  const std::optional<ParsedFrame> f = peer.next(std::chrono::milliseconds(kHelloTimeoutMs) + kMessageWait);
  ASSERT_TRUE(f && f->opcode == Opcode::Close);
  const test::ClosePayload c = RawPeer::closeOf(*f);
  EXPECT_EQ(std::to_string(c.code), code);
  EXPECT_EQ(c.reason, plain(closes[code].at(0)));
}

}  // namespace
}  // namespace kelp::bridge::testing
