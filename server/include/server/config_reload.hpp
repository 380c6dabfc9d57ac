#pragma once
// Taking up the project's quillspar.toml: after a save through the page, and
// before the settings are used (a run, a sequence export, the page asking),
// when the file changed on disk since it was last read (another editor, git).

#include <string>

#include "server/app_state.hpp"
#include "support/step_error.hpp"

namespace server {

inline constexpr std::string_view kConfigFileName = "quillspar.toml";

// Reads quillspar.toml of the project directory when `always`, or when its
// version differs from the one last read; a text that parses replaces the
// settings (its font directories loaded first) and is sent on the
// configuration channel; one that does not leaves the settings as they are
// and is kept as the slot's file_error. Gives the error of this reading, if
// it read and failed. File work: run it on the blocking pool.
support::StepResult<void> take_up_project_config(AppState& state, bool always);

// The settings in use and the state of the file, as GET /config gives them:
// {"fps":N,"prologue":P|null,"font_directories":[...],"file_error":E|null}.
std::string config_state_json(ConfigSlot& slot);

}  // namespace server
