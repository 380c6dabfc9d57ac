/*
 * Checks StepError's two wordings of one error. The command form, which is also text()'s default,
 * shows the path. The reply form shows the system code as "(os error N)" instead of the path.
 * Context added by within appears in both forms.
 */
#include "support/step_error.hpp"

#include <cerrno>

#include <gtest/gtest.h>

namespace {

using support::StepError;
using support::StepErrorForm;

// One error, worded by either boundary: the code only in the server's form,
// the path only in a command's, the callers' context in both.
TEST(StepError, EachFormWordsTheSameError) {
    // Takes the error by value and returns it with path set.
    auto with_path = [](StepError e, std::string path) {
        e.path = std::move(path);
        return e;
    };
    struct Case {
        const char* name;
        StepError error;
        std::string command;
        std::string server;
    };
    // within prepends its text, so the last call ends up outermost: within("b: ").within("a: ")
    // reads "a: b: ".
    const Case cases[] = {
        {"System", StepError::system(ENOENT), "No such file or directory", "No such file or directory (os error 2)"},
        {"Refusal", StepError::refused("not a regular file"), "not a regular file", "not a regular file"},
        {"InContext", StepError::system(EISDIR).within("b: ").within("a: "), "a: b: Is a directory",
         "a: b: Is a directory (os error 21)"},
        {"WithPath", with_path(StepError::system(EACCES), "/tmp/x"), "/tmp/x: Permission denied",
         "Permission denied (os error 13)"},
        {"RefusalWithPathInContext", with_path(StepError::refused("no free name"), "/tmp/y").within("making: "),
         "making: /tmp/y: no free name", "making: no free name"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.error.text(), c.command);
        EXPECT_EQ(c.error.text(StepErrorForm::Command), c.command);
        EXPECT_EQ(c.error.text(StepErrorForm::Reply), c.server);
    }
}

}  // namespace
