// Settling a journal that an interrupted OUT left beside its reply file.
#pragma once

#include "common/status.h"
#include "msgbase/msgapi.h"
#include "qwk/reply_file.h"

namespace tobrane {

// Settles the group an interrupted run left in flight, before this run adds
// anything. Under the area's lock, when the reply file is the group's (by
// what it holds: qwk/reply_journal.h): a whole reply whose message is still
// due is kept and its message marked; a reply whose message another program
// marked or deleted meanwhile, and a torn reply, leave the file (the group
// is its tail: the replies kept behind such a one move down). Once the
// journal says marking began (the replies were on the disk), a marked
// message whose mark the journal may have made is taken as marked by us and
// its reply stays. When the file is another one (the group's was moved away
// or replaced), that file is left as it is: after that record the group's
// replies that reached the disk went with their file and their messages are
// marked; before it they stay due. Then the journal is cleared. An error,
// naming what failed, when it cannot be settled now (an area cannot be
// opened or locked, a write fails): the journal stays for the next run.
Status settle(Session& session, ReplyFile& reply);

}  // namespace tobrane
