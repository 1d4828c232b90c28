# Windows build: the tool itself and the Windows test programs that run under Wine.

# Code that goes into the tool: no run-time library, no C++ exceptions, nothing that needs
# start-up code or the compiler's library helpers. Unwind data (.pdata/.xdata) for every
# function, as the x64 calling convention asks: without it the exception dispatch, debuggers
# and crash dumps cannot walk the tool's frames.
set(TOLVAR_PRODUCT_COMPILE_OPTIONS
    -O2 -Wall -Wextra -Wshadow -ffreestanding -fno-exceptions -fno-rtti -fasynchronous-unwind-tables
    -fno-stack-protector -mno-stack-arg-probe -fno-ident)

add_library(tolvar_engine STATIC ${TOLVAR_CORE_SOURCES} engine/export_file.cpp
  engine/view_guard.cpp)
target_compile_options(tolvar_engine PRIVATE ${TOLVAR_PRODUCT_COMPILE_OPTIONS})
target_compile_definitions(tolvar_engine PUBLIC UNICODE _UNICODE WIN32_LEAN_AND_MEAN)
target_include_directories(tolvar_engine PUBLIC ${CMAKE_SOURCE_DIR}/engine ${CMAKE_SOURCE_DIR}/res)
# PathUnquoteSpacesW, for a path pasted in quotes.
target_link_libraries(tolvar_engine PUBLIC shlwapi)

# Import libraries in the short format for the two delay-loaded DLLs: lld delay-loads only
# those, and binds the long-format MinGW ones at load time without a word.
foreach(dll comdlg32 shell32)
  set(lib ${CMAKE_BINARY_DIR}/lib${dll}_delay.a)
  add_custom_command(OUTPUT ${lib}
    COMMAND llvm-dlltool -m i386:x86-64 -d ${CMAKE_SOURCE_DIR}/cmake/delay/${dll}.def -l ${lib}
    DEPENDS ${CMAKE_SOURCE_DIR}/cmake/delay/${dll}.def)
  list(APPEND TOLVAR_DELAY_LIBS ${lib})
endforeach()
add_custom_target(delay_import_libs DEPENDS ${TOLVAR_DELAY_LIBS})

add_executable(tolvar WIN32 shell/app_entry.cpp shell/export_dialog.cpp shell/load_config.cpp
  res/tolvar.rc)
add_dependencies(tolvar delay_import_libs)
target_compile_options(tolvar PRIVATE $<$<COMPILE_LANGUAGE:CXX>:${TOLVAR_PRODUCT_COMPILE_OPTIONS}>)
target_include_directories(tolvar PRIVATE ${CMAKE_SOURCE_DIR}/shell ${CMAKE_SOURCE_DIR}/res)
# The manifest and the version header carry the version from VERSION; the resource script
# finds them in the build's res folder.
set(TOLVAR_VERSION_QUAD ${PROJECT_VERSION_MAJOR}.${PROJECT_VERSION_MINOR}.${PROJECT_VERSION_PATCH}.0)
configure_file(res/tolvar.manifest.in ${CMAKE_BINARY_DIR}/res/tolvar.manifest @ONLY)
configure_file(res/version.h.in ${CMAKE_BINARY_DIR}/res/version.h @ONLY)
set_source_files_properties(res/tolvar.rc PROPERTIES
  INCLUDE_DIRECTORIES ${CMAKE_BINARY_DIR}/res
  OBJECT_DEPENDS "${CMAKE_SOURCE_DIR}/res/app.ico;${CMAKE_BINARY_DIR}/res/tolvar.manifest;${CMAKE_BINARY_DIR}/res/version.h;${CMAKE_SOURCE_DIR}/res/resource.h")
# The image: entry point AppEntry and no run-time library; fixed base without relocations;
# large-address aware, NX, high-entropy VA and terminal-server aware; 1 MiB/4 KiB stack and
# heap; no time stamp and no symbols, so equal sources give equal bytes; the load configuration's
# DependentLoadFlags LOAD_LIBRARY_SEARCH_SYSTEM32 (0x800), so that Windows looks for the imports
# in System32 and not beside the tool.
target_link_options(tolvar PRIVATE
  -nostdlib -e AppEntry -s
  LINKER:--no-insert-timestamp
  LINKER:--image-base,0x140000000 LINKER:--disable-dynamicbase LINKER:--high-entropy-va
  LINKER:--nxcompat LINKER:--tsaware LINKER:--large-address-aware LINKER:--Xlink=-fixed
  LINKER:--major-subsystem-version,5 LINKER:--minor-subsystem-version,2
  LINKER:--major-os-version,5 LINKER:--minor-os-version,2
  "SHELL:-Xlinker --stack -Xlinker 0x100000,0x1000"
  "SHELL:-Xlinker --heap -Xlinker 0x100000,0x1000"
  LINKER:--delayload=comdlg32.dll LINKER:--delayload=shell32.dll
  LINKER:--Xlink=/dependentloadflag:0x800)
# The delay-load helper comes from libmingwex and itself needs KERNEL32.
target_link_libraries(tolvar PRIVATE tolvar_engine
  kernel32 user32 comctl32 ole32 shlwapi ${TOLVAR_DELAY_LIBS} mingwex kernel32)

# Wine tests share one Xvfb display and one Wine prefix under the build folder, started before
# the first of them and stopped after the last.
set(WINE_SESSION_DIR ${CMAKE_BINARY_DIR}/wine)
set(CMAKE_CROSSCOMPILING_EMULATOR ${CMAKE_SOURCE_DIR}/tests/wine/session.sh exec ${WINE_SESSION_DIR})
add_test(NAME wine.start COMMAND ${CMAKE_SOURCE_DIR}/tests/wine/session.sh start ${WINE_SESSION_DIR})
add_test(NAME wine.stop COMMAND ${CMAKE_SOURCE_DIR}/tests/wine/session.sh stop ${WINE_SESSION_DIR})
set_tests_properties(wine.start PROPERTIES FIXTURES_SETUP wine)
set_tests_properties(wine.stop PROPERTIES FIXTURES_CLEANUP wine)
# session.sh's stop ends the Xvfb its start began, and nothing else, in a session of its own;
# its exec gives the program's exit code, in the tests' session.
add_test(NAME commands.session COMMAND /usr/bin/python3
  ${CMAKE_SOURCE_DIR}/tests/commands/session_test.py ${CMAKE_SOURCE_DIR}
  ${CMAKE_BINARY_DIR}/session-check ${WINE_SESSION_DIR})
set_tests_properties(commands.session PROPERTIES FIXTURES_REQUIRED wine TIMEOUT 120)

# A console program for Windows with the C and C++ run-time libraries: the test programs and
# the parent behind ./scripts/run.
function(tolvar_windows_program name)
  add_executable(${name} ${ARGN})
  target_compile_options(${name} PRIVATE -O1 -Wall -Wextra)
  target_compile_definitions(${name} PRIVATE UNICODE _UNICODE)
  target_include_directories(${name} PRIVATE ${CMAKE_SOURCE_DIR}/tests/wine ${CMAKE_SOURCE_DIR}/res)
  target_link_options(${name} PRIVATE -municode -mconsole)
  target_link_libraries(${name} PRIVATE -Wl,--start-group -lpthread -Wl,--end-group)
endfunction()

# A Windows test program, run under Wine by CTest.
function(tolvar_wine_test name)
  tolvar_windows_program(${name} ${ARGN})
  add_test(NAME ${name} COMMAND ${name})
  set_tests_properties(${name} PROPERTIES FIXTURES_REQUIRED wine TIMEOUT 300)
endfunction()

tolvar_wine_test(export_file_test tests/wine/export_file_test.cpp tests/wine/check.cpp tests/wine/capture.cpp)
target_link_libraries(export_file_test PRIVATE tolvar_engine)

# The guard that ends an export on a read fault of its view, with faults made in this process.
tolvar_wine_test(view_guard_test tests/wine/view_guard_test.cpp tests/wine/check.cpp)
target_link_libraries(view_guard_test PRIVATE tolvar_engine)

# The dialog, hosted by a test program with the tool's own resources.
tolvar_wine_test(dialog_host_test tests/wine/dialog_host_test.cpp tests/wine/check.cpp
  tests/wine/capture.cpp shell/export_dialog.cpp res/tolvar.rc)
target_include_directories(dialog_host_test PRIVATE ${CMAKE_SOURCE_DIR}/shell)
target_link_libraries(dialog_host_test PRIVATE tolvar_engine shlwapi comdlg32 shell32 ole32 comctl32)

tolvar_windows_program(tool_test tests/wine/tool_test.cpp tests/wine/launch.cpp tests/wine/drive.cpp
  tests/wine/check.cpp tests/wine/capture.cpp)
add_dependencies(tool_test tolvar)
foreach(group exports cancel failures handles browse)
  add_test(NAME tool.${group} COMMAND tool_test ${group})
  set_tests_properties(tool.${group} PROPERTIES FIXTURES_REQUIRED wine TIMEOUT 300)
endforeach()
# The drop messages let through the message filter, read from Wine's relay trace of the tool.
add_test(NAME tool.filters
  COMMAND ${CMAKE_SOURCE_DIR}/tests/wine/filter_trace.sh ${WINE_SESSION_DIR} $<TARGET_FILE:tool_test>)
set_tests_properties(tool.filters PROPERTIES FIXTURES_REQUIRED wine TIMEOUT 300)

# Faults end to end, one group per test. The volume group runs with a small tmpfs mounted for
# it, and counts as skipped where that cannot be done; the large group (two 4 GiB exports) runs
# only when asked for by label.
tolvar_windows_program(fault_test tests/wine/fault_test.cpp tests/wine/stream.cpp tests/wine/debug_run.cpp
  tests/wine/drive.cpp tests/wine/launch.cpp tests/wine/check.cpp tests/wine/capture.cpp)
add_dependencies(fault_test tolvar)
set(WINE_EXEC ${CMAKE_SOURCE_DIR}/tests/wine/session.sh exec ${WINE_SESSION_DIR})
add_test(NAME fault.volume
  COMMAND ${CMAKE_SOURCE_DIR}/tests/wine/small-volume.sh ${CMAKE_BINARY_DIR}/small-volume
          ${WINE_EXEC} $<TARGET_FILE:fault_test> volume)
set_tests_properties(fault.volume PROPERTIES SKIP_REGULAR_EXPRESSION "skip full volume")
foreach(group output files paths large)
  add_test(NAME fault.${group} COMMAND fault_test ${group})
endforeach()
set_tests_properties(fault.output fault.volume fault.files fault.paths fault.large PROPERTIES
  FIXTURES_REQUIRED wine TIMEOUT 600)
set_tests_properties(fault.large PROPERTIES LABELS slow TIMEOUT 2400)

# The built image read back from the file, and a second clean build compared byte for byte.
# The version it must state is the one this build was configured with from VERSION.
add_test(NAME image.contents
  COMMAND /usr/bin/python3 ${CMAKE_SOURCE_DIR}/tests/image/check_image.py $<TARGET_FILE:tolvar>
          ${PROJECT_VERSION})
add_test(NAME image.reproducible
  COMMAND ${CMAKE_SOURCE_DIR}/tests/image/reproducible.sh ${CMAKE_SOURCE_DIR}
          $<TARGET_FILE:tolvar> ${CMAKE_BINARY_DIR}/reproducible-check)

# scripts/release run in fresh clones of the committed tree: the same zip and npm package bytes
# from two clean clones and from one with untracked files and build flags in its environment,
# checksums that verify, the built tolvar.exe inside both, and BUILD-INFO.txt stating the
# commands that built it.
add_test(NAME release.package
  COMMAND /usr/bin/python3 ${CMAKE_SOURCE_DIR}/tests/release/release_test.py ${CMAKE_SOURCE_DIR}
          ${CMAKE_BINARY_DIR}/release-check)
set_tests_properties(release.package PROPERTIES TIMEOUT 900)
# scripts/sign and scripts/verify-release with keys the test makes: signed and unsigned releases
# verify by their commit and tag, the signed exe passes the image checks and exports under Wine
# (tool_test beside it), and forged releases, every checksum and signature valid (a changed
# exe, zip or package, a file beside them, another commit, tag, version or key), are refused
# each by its own line.
add_test(NAME release.signing
  COMMAND /usr/bin/python3 ${CMAKE_SOURCE_DIR}/tests/release/signing_test.py ${CMAKE_SOURCE_DIR}
          ${CMAKE_BINARY_DIR}/signing-check ${WINE_SESSION_DIR} $<TARGET_FILE:tool_test>)
set_tests_properties(release.signing PROPERTIES FIXTURES_REQUIRED wine TIMEOUT 900)

# The parent behind ./scripts/run.
tolvar_windows_program(run_parent scripts/run_parent.cpp tests/wine/launch.cpp)
add_dependencies(run_parent tolvar)

# The Wine side of bench/compare: the tool's export timed against the write floor.
tolvar_windows_program(wine_export bench/wine_export.cpp tests/wine/drive.cpp tests/wine/launch.cpp)
add_dependencies(wine_export tolvar)

# The floor writer as a GUI program, driven like the tool by wine_export gui-floor.
tolvar_windows_program(gui_floor bench/gui_floor.cpp bench/gui_floor.rc)
target_link_libraries(gui_floor PRIVATE comctl32 ole32 shlwapi)
add_dependencies(wine_export gui_floor)

# Callers of the tool: the examples in examples/, each run end to end while caller_test drives
# the dialog of the tool it starts, and the ways a caller goes wrong (a hidden dialog, cmd's >,
# readers that decode). Node.js and .NET for Windows come from the npm registry into
# TOLVAR_RUNTIME_CACHE; where it cannot be reached those tests count as skipped.
set(TOLVAR_RUNTIME_CACHE ${CMAKE_SOURCE_DIR}/build/cache CACHE PATH
  "Where the Windows runtimes the caller tests run are kept")
tolvar_windows_program(call_tolvar examples/call_tolvar.c)
tolvar_windows_program(text_mode_reader tests/wine/text_mode_reader.c)
tolvar_windows_program(caller_test tests/wine/caller_test.cpp tests/wine/launch.cpp
  tests/wine/drive.cpp tests/wine/check.cpp tests/wine/capture.cpp)
add_dependencies(caller_test tolvar call_tolvar text_mode_reader)
find_program(TOLVAR_MCS mcs)
set(call_tolvar_cs ${CMAKE_BINARY_DIR}/CallTolvar.dll)
if(TOLVAR_MCS)
  add_custom_command(OUTPUT ${call_tolvar_cs}
    COMMAND ${TOLVAR_MCS} -nologo -target:exe -out:${call_tolvar_cs} ${CMAKE_SOURCE_DIR}/examples/CallTolvar.cs
    COMMAND ${CMAKE_COMMAND} -E copy ${CMAKE_SOURCE_DIR}/tests/callers/CallTolvar.runtimeconfig.json
            ${CMAKE_BINARY_DIR}/CallTolvar.runtimeconfig.json
    DEPENDS ${CMAKE_SOURCE_DIR}/examples/CallTolvar.cs
            ${CMAKE_SOURCE_DIR}/tests/callers/CallTolvar.runtimeconfig.json)
  add_custom_target(call_tolvar_cs ALL DEPENDS ${call_tolvar_cs})
endif()
set(RUNTIME ${CMAKE_SOURCE_DIR}/tests/callers/runtime.sh)
add_test(NAME callers.c COMMAND caller_test exports Z:$<TARGET_FILE:call_tolvar>)
add_test(NAME callers.node COMMAND ${RUNTIME} node ${TOLVAR_RUNTIME_CACHE} ${WINE_EXEC}
  $<TARGET_FILE:caller_test> exports @RUNTIME@ Z:${CMAKE_SOURCE_DIR}/examples/call_tolvar.js)
if(TOLVAR_MCS)
  add_test(NAME callers.csharp COMMAND ${RUNTIME} dotnet ${TOLVAR_RUNTIME_CACHE} ${WINE_EXEC}
    $<TARGET_FILE:caller_test> exports @RUNTIME@ Z:${call_tolvar_cs})
else()
  add_test(NAME callers.csharp COMMAND ${CMAKE_COMMAND} -E echo "skip: no C# compiler (mcs, Debian's mono-mcs)")
  set_tests_properties(callers.csharp PROPERTIES SKIP_REGULAR_EXPRESSION "skip: ")
endif()
add_test(NAME callers.show COMMAND caller_test show)
add_test(NAME callers.cmd COMMAND caller_test cmd)
add_test(NAME callers.longpath COMMAND caller_test longpath Z:$<TARGET_FILE:call_tolvar>)
add_test(NAME callers.textmode.crt
  COMMAND caller_test textmode crlf Z:$<TARGET_FILE:text_mode_reader>)
add_test(NAME callers.textmode.node COMMAND ${RUNTIME} node ${TOLVAR_RUNTIME_CACHE} ${WINE_EXEC}
  $<TARGET_FILE:caller_test> textmode utf8 @RUNTIME@ Z:${CMAKE_SOURCE_DIR}/tests/callers/decode_utf8.js)
# A pipe for the tool's standard error, which Wine's desktop process keeps open: alone, since
# any other test's window would keep a desktop process alive.
add_test(NAME callers.stderr
  COMMAND ${CMAKE_SOURCE_DIR}/tests/wine/stderr_cases.sh ${WINE_SESSION_DIR} $<TARGET_FILE:caller_test>)
set_tests_properties(callers.stderr PROPERTIES RUN_SERIAL ON)
set_tests_properties(callers.c callers.node callers.csharp callers.show callers.cmd
  callers.longpath callers.textmode.crt callers.textmode.node callers.stderr PROPERTIES
  FIXTURES_REQUIRED wine TIMEOUT 300 SKIP_RETURN_CODE 77 LABELS callers)

# Stand-ins for the libraries the tool loads by name, in a folder of their own so that no
# other program of the build finds them; planted_test puts them beside a copy of the tool.
set(TOLVAR_STAND_INS shell32.dll comdlg32.dll winspool.drv compstui.dll msimg32.dll)
foreach(file ${TOLVAR_STAND_INS})
  string(REGEX REPLACE "\\.[a-z]+$" "" name ${file})
  string(REGEX MATCH "\\.[a-z]+$" suffix ${file})
  add_library(stand_in_${name} SHARED tests/wine/stand_in.c)
  set_target_properties(stand_in_${name} PROPERTIES OUTPUT_NAME ${name} PREFIX "" SUFFIX ${suffix}
    RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/stand-ins)
  target_compile_definitions(stand_in_${name} PRIVATE UNICODE _UNICODE)
  target_compile_options(stand_in_${name} PRIVATE -O1 -Wall -Wextra -ffreestanding)
  target_link_options(stand_in_${name} PRIVATE -nostdlib -Wl,--entry,StandInEntry
    -Wl,--no-insert-timestamp)
  target_link_libraries(stand_in_${name} PRIVATE kernel32)
  list(APPEND TOLVAR_STAND_IN_TARGETS stand_in_${name})
endforeach()
tolvar_windows_program(planted_test tests/wine/planted_test.cpp tests/wine/launch.cpp
  tests/wine/drive.cpp tests/wine/check.cpp tests/wine/capture.cpp tests/wine/debug_run.cpp)
add_dependencies(planted_test tolvar ${TOLVAR_STAND_IN_TARGETS})
add_test(NAME tool.planted COMMAND planted_test Z:${CMAKE_BINARY_DIR}/stand-ins)
# Native first for the planted names; Wine reads the load order from the Unix environment only.
set_tests_properties(tool.planted PROPERTIES FIXTURES_REQUIRED wine TIMEOUT 300
  ENVIRONMENT "WINE_SESSION_DLLOVERRIDES=shell32,comdlg32,winspool.drv,compstui,msimg32=n,b")

# The library search the tool sets up, with its fallback for systems without
# SetDefaultDllDirectories run on purpose, against a stand-in planted in the current folder.
add_library(tolvar_probe SHARED tests/wine/stand_in.c)
set_target_properties(tolvar_probe PROPERTIES PREFIX "" RUNTIME_OUTPUT_DIRECTORY
  ${CMAKE_BINARY_DIR}/dll-search-probe)
target_compile_definitions(tolvar_probe PRIVATE UNICODE _UNICODE)
target_compile_options(tolvar_probe PRIVATE -O1 -Wall -Wextra -ffreestanding)
target_link_options(tolvar_probe PRIVATE -nostdlib -Wl,--entry,StandInEntry -Wl,--no-insert-timestamp)
target_link_libraries(tolvar_probe PRIVATE kernel32)
tolvar_windows_program(dll_search_test tests/wine/dll_search_test.cpp tests/wine/check.cpp
  tests/wine/capture.cpp)
target_include_directories(dll_search_test PRIVATE ${CMAKE_SOURCE_DIR}/shell)
add_dependencies(dll_search_test tolvar_probe)
add_test(NAME dll_search_test COMMAND dll_search_test Z:${CMAKE_BINARY_DIR}/dll-search-probe)
set_tests_properties(dll_search_test PROPERTIES FIXTURES_REQUIRED wine TIMEOUT 300)

# The npm package for real: packed from this build's tolvar.exe, installed from the tgz into a
# new project with npm, and called there by the Windows Node.js while caller_test drives the
# dialog (forward, reversed, cancel, 100 MB through a paused stream, an abort, the tool ended
# from outside in the dialog and mid-export, a default import).
add_test(NAME npm.wine COMMAND ${CMAKE_SOURCE_DIR}/tests/npm/wine_test.sh ${CMAKE_SOURCE_DIR}
  ${CMAKE_BINARY_DIR}/npm-wine $<TARGET_FILE:tolvar> ${TOLVAR_RUNTIME_CACHE}
  $<TARGET_FILE:caller_test> ${WINE_EXEC})
set_tests_properties(npm.wine PROPERTIES FIXTURES_REQUIRED wine TIMEOUT 600 SKIP_RETURN_CODE 77
  LABELS "callers;npm")
