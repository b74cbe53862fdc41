cmake_policy(VERSION 3.25)

# Run by the install step (see QuilletInstall.cmake): writes the documents that Debian expects
# beside the package's files into QUILLET_DEBIAN_DOCS_DIR: the machine-readable copyright file,
# built from Quillet's template and the licence texts that scripts/setup laid beside ONNX
# Runtime, and the changelog and the manual page compressed as Debian wants them (gzip -9n: no
# name and no time stamp in the header, so the same input gives the same bytes).
#
# Inputs: QUILLET_DEBIAN_RESOURCES (the debian/ resource folder), QUILLET_MANUAL_PAGE,
# QUILLET_DEBIAN_DOCS_DIR, QUILLET_DEB_VERSION (the package's version), ONNXRUNTIME_ROOT,
# ORT_VERSION, QUILLET_SUPPORT_EMAIL and QUILLET_BUNDLED_MODELS_DIR (may be empty).

# The text of a licence as a copyright file holds it: every line indented by one space, empty
# lines written " .", carriage returns and trailing blanks dropped.
function(quillet_dep5_text out text)
  string(REPLACE "\r" "" text "${text}")
  string(REGEX REPLACE "[ \t]+\n" "\n" text "${text}")
  string(REGEX REPLACE "^\n+" "" text "${text}")
  string(REGEX REPLACE "[ \t\n]+$" "" text "${text}")
  string(REPLACE "\n" "\n " text " ${text}")
  # Twice: one pass leaves every second line of a run of empty lines.
  string(REPLACE "\n \n" "\n .\n" text "${text}")
  string(REPLACE "\n \n" "\n .\n" text "${text}")
  set(${out} "${text}" PARENT_SCOPE)
endfunction()

# Debian's policy keeps full copies of the Apache License 2.0 out of copyright files: each copy
# of its terms (from the "TERMS AND CONDITIONS" heading to their end) becomes a reference to the
# copy every Debian system has. The rest (names, notices, the appendix) stays as it is.
function(quillet_refer_to_apache_terms out text)
  set(heading "TERMS AND CONDITIONS FOR USE, REPRODUCTION, AND DISTRIBUTION")
  set(ending "END OF TERMS AND CONDITIONS")
  set(reference "(The terms and conditions of the Apache License, Version 2.0: /usr/share/common-licenses/Apache-2.0.)")
  set(result "")
  while(TRUE)
    string(FIND "${text}" "${heading}" start)
    if(start EQUAL -1)
      break()
    endif()
    string(SUBSTRING "${text}" 0 ${start} before)
    string(SUBSTRING "${text}" ${start} -1 rest)
    string(FIND "${rest}" "${ending}" stop)
    if(stop EQUAL -1)
      message(FATAL_ERROR "An Apache License 2.0 text without the end of its terms: the copyright file cannot refer to it")
    endif()
    string(LENGTH "${ending}" ending_length)
    math(EXPR after "${stop} + ${ending_length}")
    string(SUBSTRING "${rest}" ${after} -1 text)
    string(APPEND result "${before}${reference}")
  endwhile()
  set(${out} "${result}${text}" PARENT_SCOPE)
endfunction()

# The changelog's latest entry names the package being built.
file(STRINGS "${QUILLET_DEBIAN_RESOURCES}/changelog" latest LIMIT_COUNT 1)
if(NOT latest MATCHES "^quillet \\(${QUILLET_DEB_VERSION}\\) ")
  message(FATAL_ERROR "The package is version ${QUILLET_DEB_VERSION} but the latest entry of "
                      "${QUILLET_DEBIAN_RESOURCES}/changelog is: ${latest}\nAdd an entry for this version.")
endif()

# ONNX Runtime's licence: its copyright line goes to the Copyright field, the permission text
# after it is the MIT text that the Silero model shares.
foreach(name LICENSE ThirdPartyNotices.txt)
  if(NOT EXISTS "${ONNXRUNTIME_ROOT}/${name}")
    message(FATAL_ERROR "ONNX Runtime's ${name} is missing from ${ONNXRUNTIME_ROOT}; its licence must travel with "
                        "the library: run scripts/setup")
  endif()
endforeach()
file(READ "${ONNXRUNTIME_ROOT}/LICENSE" ort_licence)
string(REPLACE "\r" "" ort_licence "${ort_licence}")
if(NOT ort_licence MATCHES "Copyright \\(c\\) ([^\n]+)\n")
  message(FATAL_ERROR "ONNX Runtime's LICENSE names no copyright holder")
endif()
set(ORT_COPYRIGHT "${CMAKE_MATCH_1}")
string(FIND "${ort_licence}" "Permission is hereby granted" permission)
if(permission EQUAL -1 OR NOT ort_licence MATCHES "^MIT License")
  message(FATAL_ERROR "ONNX Runtime's LICENSE is no longer the MIT licence: its copyright entry must be rewritten")
endif()
string(SUBSTRING "${ort_licence}" ${permission} -1 mit)
quillet_dep5_text(MIT_TEXT "${mit}")

file(READ "${ONNXRUNTIME_ROOT}/ThirdPartyNotices.txt" notices)
string(REPLACE "\r" "" notices "${notices}")
quillet_refer_to_apache_terms(notices "${notices}")
quillet_dep5_text(ORT_NOTICES_TEXT "${notices}")

# Speech model sets that a build ships carry their own licence files; they go in with them.
set(BUNDLED_MODELS_PARAGRAPH "")
set(BUNDLED_MODELS_LICENCE "")
if(QUILLET_BUNDLED_MODELS_DIR)
  file(GLOB_RECURSE model_licences RELATIVE "${QUILLET_BUNDLED_MODELS_DIR}"
       "${QUILLET_BUNDLED_MODELS_DIR}/*LICENSE*" "${QUILLET_BUNDLED_MODELS_DIR}/*LICENCE*"
       "${QUILLET_BUNDLED_MODELS_DIR}/*NOTICE*" "${QUILLET_BUNDLED_MODELS_DIR}/*COPYING*")
  if(NOT model_licences)
    message(FATAL_ERROR "The speech models in ${QUILLET_BUNDLED_MODELS_DIR} carry no licence file; "
                        "the package cannot say under which terms it ships them")
  endif()
  list(SORT model_licences)
  set(texts "")
  foreach(name ${model_licences})
    file(READ "${QUILLET_BUNDLED_MODELS_DIR}/${name}" text)
    string(APPEND texts "${name}:\n\n${text}\n\n")
  endforeach()
  quillet_refer_to_apache_terms(texts "${texts}")
  quillet_dep5_text(texts "${texts}")
  set(BUNDLED_MODELS_PARAGRAPH
      "\nFiles: usr/share/quillet/SpeechModels/*\nCopyright: the makers of each model set, as its licence files say\nLicense: bundled-speech-models\nComment: The speech model sets shipped with this build; their licence files\n follow as the sets carry them.\n")
  set(BUNDLED_MODELS_LICENCE "\n\nLicense: bundled-speech-models\n${texts}")
endif()

# Several installs of one build tree may run at once (tests stage copies side by side), and each
# copies these documents while another writes them: every document is written to a file of its
# own and renamed into place, so a copy always reads a whole document, never a half-written one.
file(MAKE_DIRECTORY "${QUILLET_DEBIAN_DOCS_DIR}")
function(quillet_new_docs_file out name)
  execute_process(COMMAND mktemp "${QUILLET_DEBIAN_DOCS_DIR}/.${name}.XXXXXX"
                  OUTPUT_VARIABLE path OUTPUT_STRIP_TRAILING_WHITESPACE RESULT_VARIABLE failed)
  if(failed)
    message(FATAL_ERROR "could not make a file in ${QUILLET_DEBIAN_DOCS_DIR} for ${name}")
  endif()
  set(${out} "${path}" PARENT_SCOPE)
endfunction()

quillet_new_docs_file(written copyright)
configure_file("${QUILLET_DEBIAN_RESOURCES}/copyright.in" "${written}" @ONLY)
file(CHMOD "${written}" PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
file(RENAME "${written}" "${QUILLET_DEBIAN_DOCS_DIR}/copyright")

foreach(pair "${QUILLET_DEBIAN_RESOURCES}/changelog|changelog.Debian.gz" "${QUILLET_MANUAL_PAGE}|quillet.1.gz")
  string(REPLACE "|" ";" pair "${pair}")
  list(GET pair 0 input)
  list(GET pair 1 output)
  quillet_new_docs_file(written "${output}")
  execute_process(COMMAND gzip -9nc "${input}" OUTPUT_FILE "${written}" RESULT_VARIABLE failed)
  if(failed)
    file(REMOVE "${written}")
    message(FATAL_ERROR "gzip could not compress ${input}")
  endif()
  file(CHMOD "${written}" PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
  file(RENAME "${written}" "${QUILLET_DEBIAN_DOCS_DIR}/${output}")
endforeach()
