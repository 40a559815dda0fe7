// The reply files one OUT takes (qwk/reply_file.h): each taken, its journal
// settled, once per run, whichever name leads to it, and held to the run's
// end; before anything else, the reply files of every journal an
// interrupted run left in the folder.
#pragma once

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "config/area_config.h"
#include "msgbase/session.h"
#include "qwk/reply_file.h"

namespace tobrane {

class RunReplies {
 public:
  explicit RunReplies(Session& session) : session_(session) {}

  // Every journal in the folder settled, whichever packet id it belongs to,
  // named in the configuration or no longer; false, with the fatal text in
  // err, when one cannot be.
  bool settle_left_journals(const AreaList& areas, std::FILE* err);
  // The reply file of packet_id, taken (locked, its journal settled) once
  // per run; null when it cannot be had.
  ReplyFile* take(const std::string& packet_id);

  const std::vector<std::unique_ptr<ReplyFile>>& files() const { return files_; }
  // Every reply file let go (qwk/reply_file.h, release).
  void release() { files_.clear(); }

 private:
  Session& session_;
  std::vector<std::unique_ptr<ReplyFile>> files_;
};

}  // namespace tobrane
