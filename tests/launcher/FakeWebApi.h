#ifndef TESTS_LAUNCHER_FAKE_WEB_API_H
#define TESTS_LAUNCHER_FAKE_WEB_API_H

// A web API in memory: fixed bodies by path, and every call written down.

#include <map>
#include <string>
#include <vector>

#include "launcher/Sync.h"

namespace launchertest {

class FakeWebApi : public quillgate::WebApi {
 public:
  std::map<std::string, std::string> bodies;  // path -> body of a 200; others fail
  std::vector<std::string> gets;
  std::vector<std::pair<std::string, std::string>> posts;  // path, JSON text

  bool Get(const std::string& path, std::chrono::milliseconds, std::string& body, std::string& error) override {
    gets.push_back(path);
    auto it = bodies.find(path);
    if (it == bodies.end()) {
      error = "HTTP 404 de " + path;
      return false;
    }
    body = it->second;
    return true;
  }
  bool PostJSON(const std::string& path, const nlohmann::json& payload, std::chrono::milliseconds) override {
    posts.emplace_back(path, payload.dump());
    return true;
  }
};

}  // namespace launchertest

#endif
