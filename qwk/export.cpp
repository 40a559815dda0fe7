#include "qwk/export.h"

namespace tobrane {

int run_export(const AreaList&) { return 0; }  // replaced by the export

}  // namespace tobrane
