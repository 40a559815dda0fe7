#include "qwk/import.h"

namespace tobrane {

int run_import(const AreaList&) { return 0; }  // replaced by the import

}  // namespace tobrane
