#include "qwk/run_replies.h"

#include <algorithm>

#include "qwk/settle.h"

namespace tobrane {

bool RunReplies::settle_left_journals(const AreaList& areas, std::FILE* err) {
  std::vector<std::string> names;
  if (!list_folder(".", &names, &session_.files).ok()) {
    // A folder that cannot be listed: at least the configured ones.
    for (const AreaEntry& entry : areas) names.push_back(ReplyJournal::name_for(ReplyFile::reply_name(entry.packet_id)));
  }
  std::sort(names.begin(), names.end());
  const std::string suffix = ReplyJournal::name_for(ReplyFile::reply_name(""));
  for (const std::string& name : names) {
    // Only a name this program makes: up to 8 characters, then ".MSG.journal".
    if (name.size() <= suffix.size() || name.size() > suffix.size() + PACKET_ID_LENGTH ||
        name.compare(name.size() - suffix.size(), suffix.size(), suffix) != 0) {
      continue;
    }
    const std::string packet_id = name.substr(0, name.size() - suffix.size());
    File probe;
    if (File::open(name, File::Mode::read_only, &probe, nullptr, &session_.files).code() == StatusCode::not_found) {
      continue;
    }
    probe.close();
    if (take(packet_id) == nullptr) {
      std::fprintf(err, "Fatal Error: Can't open %s\n", ReplyFile::reply_name(packet_id).c_str());
      return false;
    }
  }
  return true;
}

ReplyFile* RunReplies::take(const std::string& packet_id) {
  const std::string name = ReplyFile::reply_name(packet_id);
  // The same file under another name (a folder that ignores case) is the
  // same reply file too: a second lock on it would wait for our own.
  for (const auto& reply : files_) {
    if (reply->name() == name || reply->file().still_at(name)) return reply.get();
  }
  auto reply = std::make_unique<ReplyFile>();
  if (!reply->take(packet_id, &session_.files).ok() || !settle(session_, *reply).ok()) return nullptr;
  reply->settled();
  files_.push_back(std::move(reply));
  return files_.back().get();
}

}  // namespace tobrane
