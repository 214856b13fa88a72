#pragma once
// The skills module: the named external skill folders loaded once from
// their list file, then the /api/skills routes over the launch's skill
// folders, the assistant service's rule and skill files and the skills
// market (its repository a setting of the launch).

#include <memory>

#include "router/module.hpp"

namespace mirbex::app {

std::unique_ptr<Module> skills_module();

}  // namespace mirbex::app
