# The hardening Debian builds its own packages with, for optimised builds without a sanitizer
# (the package is made from such a build): checked string and memory calls (_FORTIFY_SOURCE,
# which needs optimisation), stack protection, and relocations resolved at load time and then
# made read-only. Debug and sanitizer builds stay as they are.
if(NOT QUILLET_SANITIZER)
  set(optimised $<CONFIG:Release,RelWithDebInfo,MinSizeRel>)
  add_compile_options($<${optimised}:-D_FORTIFY_SOURCE=2> $<${optimised}:-fstack-protector-strong>)
  add_link_options($<${optimised}:LINKER:-z,relro,-z,now>)
endif()
