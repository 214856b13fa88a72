#pragma once
// The scheduled-job service as the conversation component sees it: the
// service that creates, updates, lists and deletes jobs from the commands in
// an agent's reply. The stream relay calls it; the conversation service only
// keeps a handle to it in a shared slot.

namespace mirbex::conversation {

class ICronService {
 public:
  virtual ~ICronService() = default;
};

}  // namespace mirbex::conversation
