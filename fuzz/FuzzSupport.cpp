/*
 * Keeps one temporary home for the whole run, made on first call.
 */
#include "FuzzSupport.h"

namespace velka::fuzz {

const test::TempHome& Home() {
    static const test::TempHome home;
    return home;
}

}  // namespace velka::fuzz
