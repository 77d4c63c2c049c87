/*
 * Checks how each update outcome is shown to the user and whether the start ends. Each row sets
 * one outcome on a result that carries both a fatal message and a notice. A scripted user
 * interface records the message boxes, error boxes and quit calls that ShowUpdateOutcome makes.
 */
#include <gtest/gtest.h>

#include "Fakes.h"
#include "shell/PortalStartServices.h"
#include "update/SelfUpdate.h"

namespace velka {
namespace {

struct OutcomeCase {
    const char* name;
    UpdateOutcome outcome;
    bool ending;
    std::vector<std::string> messageBoxes;
    std::vector<std::string> errorBoxes;
    int quits;
};

class UpdateOutcomeTest : public testing::TestWithParam<OutcomeCase> {};

// The start goes on after a notice (a newer version from elsewhere, or an update rolled back);
// only a hand-over or a fatal failure ends the application.
TEST_P(UpdateOutcomeTest, IsShownAndDecidesWhetherTheStartGoesOn) {
    UpdateResult result;
    result.outcome = GetParam().outcome;
    // Both texts are always filled, so each row also shows which one the outcome displays, if any.
    result.fatalMessage = "fatal";
    result.notice = "notice";
    test::ScriptedUserInterface ui;
    EXPECT_EQ(ShowUpdateOutcome(result, ui), GetParam().ending);
    EXPECT_EQ(ui.messageBoxes, GetParam().messageBoxes);
    EXPECT_EQ(ui.errorBoxes, GetParam().errorBoxes);
    EXPECT_EQ(ui.quitCount, GetParam().quits);
}

// A hand-over ends the start with one quit and no box. A fatal failure ends it too, but with an
// error box and no quit call.
INSTANTIATE_TEST_SUITE_P(
    Outcomes, UpdateOutcomeTest,
    testing::Values(OutcomeCase{"Continue", UpdateOutcome::Continue, false, {"notice"}, {}, 0},
                    OutcomeCase{"NewerVersionAvailable",
                                UpdateOutcome::NewerVersionAvailable,
                                false,
                                {"notice"},
                                {},
                                0},
                    OutcomeCase{"HandedOver", UpdateOutcome::HandedOver, true, {}, {}, 1},
                    OutcomeCase{"Fatal", UpdateOutcome::Fatal, true, {}, {"fatal"}, 0}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace velka
