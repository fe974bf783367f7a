# Fails, listing each offending line, when a source under DIR includes a view:
# a header from screens/ or components/, or the window root. The code that
# holds a window's state and drives runs builds no element, so it never needs
# one. Run in script mode:
#   cmake -DDIR=<folder> -P check_view_includes.cmake
if(NOT DEFINED DIR)
  message(FATAL_ERROR "check_view_includes.cmake: DIR is not set")
endif()

file(GLOB_RECURSE sources "${DIR}/*.h" "${DIR}/*.cpp")
if(NOT sources)
  # A wrong folder would otherwise pass with nothing checked.
  message(FATAL_ERROR "check_view_includes.cmake: no sources under ${DIR}")
endif()

set(offenders "")
foreach(source ${sources})
  file(STRINGS "${source}" includes REGEX "^[ \t]*#[ \t]*include")
  file(RELATIVE_PATH name "${DIR}" "${source}")
  foreach(line ${includes})
    if(line MATCHES "[\"<][^\">]*(screens/|components/|window_root\\.h)[^\">]*[\">]")
      string(APPEND offenders "\n  ${name}: ${line}")
    endif()
  endforeach()
endforeach()

if(offenders)
  message(FATAL_ERROR "State and run code includes a view:${offenders}")
endif()
