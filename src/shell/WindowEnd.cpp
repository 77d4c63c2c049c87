/*
 * Maps each window end to the process exit status: 0 for the four ends that were asked for, and 1
 * for the rest, including any value outside the enum.
 */
#include "shell/WindowEnd.h"

namespace velka {

int ExitStatusOf(WindowEnd end) {
    switch (end) {
        case WindowEnd::ClosedByPage:
        case WindowEnd::ClosedByUser:
        case WindowEnd::SessionEnded:
        case WindowEnd::HandedOver:
            return 0;
        case WindowEnd::Running:
        case WindowEnd::ErrorShown:
        case WindowEnd::StartCheckFailed:
        case WindowEnd::Unasked:
            break;
    }
    return 1;
}

}  // namespace velka
