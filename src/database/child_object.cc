/*
 * Keeps, per kind, the list of children a connection must notify when it closes or is destroyed.
 * The lists hold plain pointers, so a child still listed must be removed before it is freed.
 */
#include "database/child_object.h"

#include <algorithm>

#include "core/wrapped_class.h"

namespace tarnwick {

bool ChildObject::setUp(const Napi::CallbackInfo& info, ClassId id, Database* database,
                        std::initializer_list<const char*> names) {
  Napi::Env env = info.Env();
  Napi::Object self = info.This().As<Napi::Object>();
  std::vector<Napi::PropertyDescriptor> properties;
  // Argument 0 is the connection's own object, used below for the reachability edge, so names[0]
  // pairs with info[1].
  size_t index = 1;
  for (const char* name : names) {
    properties.push_back(Napi::PropertyDescriptor::Value(name, info[index++], napi_default));
  }
  self.DefineProperties(properties);
  tagObject(env, self, id);
  keepOwnerReachable(env, self, info[0]);
  // Joining comes last, so a child whose setup threw never enters the list.
  if (env.IsExceptionPending()) return false;
  joinConnection(database);
  return true;
}

void Database::addChild(ChildObject* child) {
  children[static_cast<size_t>(child->kind)].push_back(child);
}

bool Database::hasOpenChildren(ChildKind kind) const {
  const std::vector<ChildObject*>& list = children[static_cast<size_t>(kind)];
  // A child still Opening counts as open, since only Closed and OpenFailed are terminal.
  return std::any_of(list.begin(), list.end(), [](const ChildObject* child) { return !child->terminal(); });
}

void Database::removeChild(ChildObject* child) {
  std::vector<ChildObject*>& list = children[static_cast<size_t>(child->kind)];
  // Removing a child that is not listed changes nothing, as after the Destructor clear in
  // detachChildren.
  list.erase(std::remove(list.begin(), list.end(), child), list.end());
}

// Sessions first, then blobs, then backups. Each child hears it from a copy of the
// list, so it may leave the list meanwhile.
void Database::detachChildren(Teardown mode) {
  for (std::vector<ChildObject*>& list : children) {
    std::vector<ChildObject*> current = list;
    if (mode == Teardown::Destructor) list.clear();
    for (ChildObject* child : current) child->connectionGoing(mode);
  }
}

}  // namespace tarnwick
