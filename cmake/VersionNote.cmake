# The client's version lives in an ELF note of its executable (name "velkapc", content
# "ProductVersion=<version>"), read back at start from the executable file itself.

# The project's version with the build date as a fourth component, e.g. 1.0.2.20251105.
# SOURCE_DATE_EPOCH, when set, fixes the date for reproducible builds.
string(TIMESTAMP VELKA_BUILD_DATE "%Y%m%d" UTC)
set(VELKA_PRODUCT_VERSION "${PROJECT_VERSION}.${VELKA_BUILD_DATE}")

set(VELKA_VERSION_NOTE_TEMPLATE ${CMAKE_CURRENT_LIST_DIR}/VersionNote.cpp.in)

# velka_add_version_note(<executable target> <version>) gives the executable its version note.
# The note must be compiled into the executable itself: an object in a static library would be
# left out by the linker, as nothing refers to it.
function(velka_add_version_note target version)
  if(NOT version MATCHES "^[0-9]+(\\.[0-9]+)*$")
    message(FATAL_ERROR "velka_add_version_note: '${version}' is not a version")
  endif()
  set(VELKA_NOTE_VERSION "${version}")
  set(generated ${CMAKE_CURRENT_BINARY_DIR}/${target}_VersionNote.cpp)
  configure_file(${VELKA_VERSION_NOTE_TEMPLATE} ${generated} @ONLY)
  target_sources(${target} PRIVATE ${generated})
endfunction()
