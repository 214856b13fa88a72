#pragma once
// The office module: live previews of office documents and their proxy, the
// preview history, the VellOffice detector and document conversion. Its stop
// ends every running preview.

#include <memory>

#include "router/module.hpp"

namespace mirbex::app {

std::unique_ptr<Module> office_module();

}  // namespace mirbex::app
