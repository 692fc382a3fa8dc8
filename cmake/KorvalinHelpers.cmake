# korvalin_folder_library(<target> [DEPS ...])
# A static library of every .cpp/.c/.h in the calling folder (new files are
# picked up at the next build); an INTERFACE library while the folder has none.
function(korvalin_folder_library target)
  cmake_parse_arguments(ARG "" "" "DEPS" ${ARGN})
  file(GLOB srcs CONFIGURE_DEPENDS
       ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp ${CMAKE_CURRENT_SOURCE_DIR}/*.c
       ${CMAKE_CURRENT_SOURCE_DIR}/*.h)
  set(compiled ${srcs})
  list(FILTER compiled INCLUDE REGEX "\\.(c|cpp)$")
  if(compiled)
    add_library(${target} STATIC ${srcs})
    target_include_directories(${target} PUBLIC ${CMAKE_CURRENT_SOURCE_DIR} ${CMAKE_SOURCE_DIR})
    if(ARG_DEPS)
      target_link_libraries(${target} PUBLIC ${ARG_DEPS})
    endif()
  else()
    add_library(${target} INTERFACE)
    target_include_directories(${target} INTERFACE ${CMAKE_CURRENT_SOURCE_DIR} ${CMAKE_SOURCE_DIR})
    if(ARG_DEPS)
      target_link_libraries(${target} INTERFACE ${ARG_DEPS})
    endif()
  endif()
endfunction()

# korvalin_add_gtest(<name> SOURCES ... [LIBS ...] [LABELS ...] [TIMEOUT s] [GUI])
# One GoogleTest executable registered as one CTest test.  GUI tests get the
# xcb platform on an Xvfb of their own (tests/own_xvfb.sh); the others run
# offscreen.
function(korvalin_add_gtest name)
  cmake_parse_arguments(ARG "GUI" "TIMEOUT" "SOURCES;LIBS;LABELS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_LIBS} GTest::gtest GTest::gmock Threads::Threads)
  target_compile_definitions(${name} PRIVATE
    KORVALIN_SOURCE_DIR="${CMAKE_SOURCE_DIR}" KORVALIN_BINARY_DIR="${CMAKE_BINARY_DIR}")
  if(NOT ARG_TIMEOUT)
    set(ARG_TIMEOUT 300)
  endif()
  if(ARG_GUI)
    add_test(NAME ${name} COMMAND ${CMAKE_SOURCE_DIR}/tests/own_xvfb.sh $<TARGET_FILE:${name}>)
  else()
    add_test(NAME ${name} COMMAND ${name})
  endif()
  file(MAKE_DIRECTORY "${CMAKE_BINARY_DIR}/test-tmp/${name}")
  set(env "KORVALIN_TEST_TMP=${CMAKE_BINARY_DIR}/test-tmp/${name}")
  if(ARG_GUI)
    list(APPEND env "QT_QPA_PLATFORM=xcb")
  else()
    list(APPEND env "QT_QPA_PLATFORM=offscreen")
  endif()
  set_tests_properties(${name} PROPERTIES TIMEOUT ${ARG_TIMEOUT} ENVIRONMENT "${env}" LABELS "${ARG_LABELS}")
endfunction()

# korvalin_add_libfuzzer(<name> SOURCES ... [LIBS ...])
# A libFuzzer binary of a fuzz target (a file defining LLVMFuzzerTestOneInput),
# built only with KORVALIN_LIBFUZZER; `make fuzz` runs it over the folder's
# checked-in corpus for a bounded time.
function(korvalin_add_libfuzzer name)
  if(NOT KORVALIN_LIBFUZZER)
    return()
  endif()
  cmake_parse_arguments(ARG "" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_LIBS} Threads::Threads)
  target_link_options(${name} PRIVATE -fsanitize=fuzzer)
  set_property(GLOBAL APPEND PROPERTY KORVALIN_LIBFUZZERS ${name})
endfunction()
