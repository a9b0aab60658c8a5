// The installer's state: the dictionary of strings, construction, init and
// the reading of the server configuration file "vjxenv".
#include "installer.h"

#include <cerrno>
#include <cstdio>

#include "zvj_trace.h"

TYK1_DEFINE_UNIT(instUnit, "zj9inst");
TYK1_DEFINE_RECORD(initRec, instUnit, "Installer610::init");
TYK1_DEFINE_RECORD(readConfigRec, instUnit, "Installer610::read_config");
TYK1_DEFINE_RECORD(readStreamRec, instUnit,
                   "Installer610::read_config_stream");

StringDict::StringDict() : map_(64) {}

bool StringDict::insert(const std::string& key, const std::string& value) {
  return map_.emplace(key, value).second;
}

const std::string* StringDict::find(const std::string& key) const {
  Map::const_iterator it = map_.find(key);
  return it == map_.end() ? nullptr : &it->second;
}

bool StringDict::remove(const std::string& key) { return map_.erase(key) != 0; }

void StringDict::clear() { map_.clear(); }

Installer610::Installer610() : do_seed(1), do_copy(1) {}

Installer610::~Installer610() = default;

int Installer610::init(const std::string& src, const std::string& home) {
  InstallTrace t(&initRec, __LINE__);

  src_path = src;
  home_path = home.empty() ? "./" : home;
  int rc = read_config(home_path);
  if (rc == 0) {
    tmp_path = InstallUtil::get_tmp_path();
    // The local host name stands in for the one the configuration gives.
    hostname = InstallUtil::get_hostname();
  }
  add_path_symbol("HOMEPATH", home_path.c_str());
  add_path_symbol("SRCPATH", src_path.c_str());
  add_symbol("BINARCH", binarch.c_str());
  add_symbol("HVNNAME", hvn_name.c_str());

  TRACE_DETAIL(t, "src path....<%s>", src_path.c_str());
  TRACE_DETAIL(t, "home path...<%s>", home_path.c_str());
  TRACE_DETAIL(t, "tmp path....<%s>", tmp_path.c_str());
  TRACE_DETAIL(t, "protocol....<%s>", protocol.c_str());
  TRACE_DETAIL(t, "hostname....<%s>", hostname.c_str());
  TRACE_DETAIL(t, "port........<%s>", port.c_str());
  TRACE_DETAIL(t, "hvn name....<%s>", hvn_name.c_str());
  TRACE_DETAIL(t, "binarch.....<%s>", binarch.c_str());
  TRACE_DETAIL(t, "rc..........<%d>", rc);

  return t.exitWith(__LINE__, rc);
}

int Installer610::read_config(const std::string& home) {
  InstallTrace t(&readConfigRec, __LINE__);

  std::string path = home + "/config/.ConfigData/vjxenv";
  int rc = 0;
  FILE* fp = std::fopen(path.c_str(), "r");
  if (fp == nullptr) {
    rc = errno != 0 ? errno : EIO;  // a failed open never reads as success
    TRACE_ERROR(t, "Error: Can't open vjxenv");
  } else {
    read_config_stream(fp);
    std::fclose(fp);
  }

  return t.exitWith(__LINE__, rc);
}

namespace {

// Splits one line into tokens. A token is the run up to the next delimiter
// of the set given for it; the delimiter that ends it is not consumed.
class LineTokenizer {
 public:
  explicit LineTokenizer(const std::string& text) : text_(text), pos_(0) {}

  std::string next(const std::string& delims) {
    while (pos_ < text_.size() && delims.find(text_[pos_]) != std::string::npos)
      ++pos_;
    std::string::size_type start = pos_;
    while (pos_ < text_.size() && delims.find(text_[pos_]) == std::string::npos)
      ++pos_;
    return text_.substr(start, pos_ - start);
  }

 private:
  const std::string& text_;
  std::string::size_type pos_;
};

}  // namespace

int Installer610::read_config_stream(FILE* fp) {
  InstallLevels t(&readStreamRec);
  std::string seps;
  std::string ipPipePort;
  std::string ipsPipePort;
  char buf[512];
  // Each read gives at most 511 characters; a longer line comes in pieces,
  // each handled as a line of its own.
  while (fp != nullptr && std::fgets(buf, sizeof buf, fp) != nullptr) {
    std::string line(buf);
    LineTokenizer tok(line);
    if (seps.empty()) {
      // The set starts at the "=" that ends the key.
      if (tok.next("=") == "FIELDSEP") seps = tok.next(" \t\n");
      continue;
    }
    std::string name = tok.next(seps);
    if (name == "default") continue;
    if (hvn_name.empty()) {
      hvn_name = name;
      TRACE_DETAIL(t, "QORB name <%s>", hvn_name.c_str());
    } else if (name != hvn_name) {
      break;  // the records of a second server end the reading
    }
    std::string key = tok.next(seps);
    std::string* field = nullptr;
    if (key == "BINARCH")
      field = &binarch;
    else if (key == "NETWORKPROTOCOL")
      field = &protocol;
    else if (key == "PORTNUMBER")
      field = &port;
    else if (key == "HOSTNAME")
      field = &hostname;
    else if (key == "IPPIPEPORTNUMBER")
      field = &ipPipePort;
    else if (key == "IPSPIPEPORTNUMBER")
      field = &ipsPipePort;
    if (field != nullptr) *field = tok.next(seps);
  }

  if (protocol == "ip.pipe")
    port = ipPipePort;
  else if (protocol == "sna")
    port = "135";
  else if (protocol == "ip.spipe")
    port = ipsPipePort;
  xqv_families = "XQV_FAMILIES=PORT:" + port + " " + protocol + " USE:Y";
  return 0;
}
