# One static library per layer, made of every .cpp in its folder (and in the
# subfolders named after SUBDIRS), so new files need no edit here.
#   qn_layer(qn_ui ui qn_flow qn_runtime SUBDIRS screens components state)
function(qn_layer name dir)
  cmake_parse_arguments(PARSE_ARGV 2 layer "" "" "SUBDIRS")
  set(globs ${dir}/*.cpp)
  foreach(sub ${layer_SUBDIRS})
    list(APPEND globs ${dir}/${sub}/*.cpp)
  endforeach()
  file(GLOB sources CONFIGURE_DEPENDS ${globs})
  set(deps ${layer_UNPARSED_ARGUMENTS})
  if(NOT sources)
    add_library(${name} INTERFACE)
    target_include_directories(${name} INTERFACE ${PROJECT_SOURCE_DIR}/src)
    target_link_libraries(${name} INTERFACE ${deps})
    return()
  endif()
  add_library(${name} STATIC ${sources})
  target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR}/src)
  target_link_libraries(${name} PUBLIC ${deps})
endfunction()

# One test program per tests/<layer>/*_test.cpp (and per *_test.cpp in the
# subfolders named after SUBDIRS), named <layer>_<file>; each case is its own
# CTest test.
#   qn_tests(${CMAKE_CURRENT_SOURCE_DIR}/ui qn_ui SUBDIRS screens components)
function(qn_tests dir)
  cmake_parse_arguments(PARSE_ARGV 1 opt "" "" "SUBDIRS")
  set(globs ${dir}/*_test.cpp)
  foreach(sub ${opt_SUBDIRS})
    list(APPEND globs ${dir}/${sub}/*_test.cpp)
  endforeach()
  file(GLOB tests CONFIGURE_DEPENDS ${globs})
  get_filename_component(layer ${dir} NAME)
  foreach(src ${tests})
    get_filename_component(stem ${src} NAME_WE)
    set(target ${layer}_${stem})
    add_executable(${target} ${src})
    target_link_libraries(${target} PRIVATE ${opt_UNPARSED_ARGUMENTS} qn_test_main)
    # Tests find their data by the source tree, not by __FILE__, which a
    # compiler cache may have made relative to the build folder.
    target_compile_definitions(${target} PRIVATE QN_SOURCE_DIR="${PROJECT_SOURCE_DIR}")
    gtest_discover_tests(${target} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60
      PROPERTIES TIMEOUT 300 LABELS ${layer})
  endforeach()
endfunction()
