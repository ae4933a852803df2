#include "module/host/plenk_file_compress.h"
#include "module/shell/zorb_file.h"

namespace zorb {

Result ZorbFile_ITavRegister::Register(HostRegistry* registry, HostAttributes* moduleAttributes) {
  // The entry's attribute set stays the registry's; nothing is added to it.
  HostAttributes* entry = nullptr;
  return registry->AddEntry(moduleAttributes, kCLSID_ZorbFile, kIID_ITavPlenkFileCompress, &entry);
}

}  // namespace zorb
