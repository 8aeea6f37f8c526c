# One warning set for every target of the project; errors where TARSEN_WERROR is on (CI).
function(tarsen_set_warnings target)
  if(MSVC)
    target_compile_options(${target} PRIVATE /W4 $<$<BOOL:${TARSEN_WERROR}>:/WX>)
  else()
    target_compile_options(${target} PRIVATE -Wall -Wextra -Wpedantic -Wconversion -Wshadow
      $<$<BOOL:${TARSEN_WERROR}>:-Werror>)
  endif()
endfunction()
