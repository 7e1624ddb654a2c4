# Every target collects the sources under its folder, so adding a file needs no edit here.

# morva_library(NAME DIR DEPS...): a static library of DIR/**/*.cpp, or an interface
# library while DIR has no sources yet. Headers are included as "Folder/File.hpp" from Sources/.
function(morva_library name dir)
  file(GLOB_RECURSE srcs CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/${dir}/*.cpp ${CMAKE_SOURCE_DIR}/${dir}/*.c)
  if(srcs)
    add_library(${name} STATIC ${srcs})
    set(scope PUBLIC)
  else()
    add_library(${name} INTERFACE)
    set(scope INTERFACE)
  endif()
  target_include_directories(${name} ${scope} ${CMAKE_SOURCE_DIR}/Sources)
  target_link_libraries(${name} ${scope} ${ARGN})
  set(MORVA_LAST_SCOPE ${scope} PARENT_SCOPE)
endfunction()

# morva_program(NAME DIR DEPS...): an executable of DIR/*.cpp.
function(morva_program name dir)
  file(GLOB_RECURSE srcs CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/${dir}/*.cpp)
  add_executable(${name} ${srcs})
  target_link_libraries(${name} PRIVATE ${ARGN})
endfunction()

# morva_tests(NAME DEPS...): Tests/NAME/*.cpp is one GoogleTest program labelled NAME;
# Tests/NAME/Slow/*.cpp is a second one labelled "slow", which CI leaves out.
function(morva_tests name)
  foreach(kind IN ITEMS fast slow)
    if(kind STREQUAL "fast")
      file(GLOB srcs CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/Tests/${name}/*.cpp)
      set(exe ${name})
      set(labels ${name})
    else()
      file(GLOB srcs CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/Tests/${name}/Slow/*.cpp)
      set(exe ${name}Slow)
      # One label only: a list would be split into separate property arguments.
      set(labels slow)
    endif()
    if(srcs)
      add_executable(${exe} ${srcs})
      target_link_libraries(${exe} PRIVATE ${ARGN} MorvaTestSupport GTest::gtest_main GTest::gmock)
      target_include_directories(${exe} PRIVATE ${CMAKE_SOURCE_DIR}/Tests)
      target_compile_definitions(${exe} PRIVATE
        MORVA_SOURCE_DIR="${CMAKE_SOURCE_DIR}" MORVA_BINARY_DIR="${CMAKE_BINARY_DIR}")
      gtest_discover_tests(${exe} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60
        WORKING_DIRECTORY ${CMAKE_BINARY_DIR} PROPERTIES LABELS "${labels}")
    endif()
  endforeach()
endfunction()

# morva_benchmarks(DIR DEPS...): each DIR/*.cpp is one benchmark program.
function(morva_benchmarks dir)
  file(GLOB srcs CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/${dir}/*.cpp)
  foreach(src IN LISTS srcs)
    get_filename_component(stem ${src} NAME_WE)
    add_executable(bench_${stem} ${src})
    target_link_libraries(bench_${stem} PRIVATE ${ARGN} benchmark::benchmark)
    target_include_directories(bench_${stem} PRIVATE ${CMAKE_SOURCE_DIR}/Tests)
  endforeach()
endfunction()

# morva_fuzzers(DIR DEPS...): each DIR/*.cpp is one libFuzzer program fuzz_<stem>.
function(morva_fuzzers dir)
  file(GLOB srcs CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/${dir}/*.cpp)
  foreach(src IN LISTS srcs)
    get_filename_component(stem ${src} NAME_WE)
    add_executable(fuzz_${stem} ${src})
    target_link_libraries(fuzz_${stem} PRIVATE ${ARGN})
    target_link_options(fuzz_${stem} PRIVATE -fsanitize=fuzzer)
  endforeach()
endfunction()
