# The tests' helpers, each a library with only its own headers public, shared by the test suites,
# the benchmarks and the fuzz seed writer.

# Synthetic call signals written as recordings ("tests/callfinder/TestSignals.h").
add_library(noctivox_test_signals INTERFACE)
noctivox_public_headers(noctivox_test_signals FOLDER ${CMAKE_CURRENT_LIST_DIR}/callfinder
                        HEADERS TestSignals.h)
target_link_libraries(noctivox_test_signals INTERFACE
    noctivox_audio          # BatSoundContainer: the signal as a loaded recording
    noctivox_callfinder     # the finder's delegate
)

# A GUANO metadata chunk for WAV fixtures ("tests/audio/GuanoChunk.h").
add_library(noctivox_test_guano_chunk INTERFACE)
noctivox_public_headers(noctivox_test_guano_chunk FOLDER ${CMAKE_CURRENT_LIST_DIR}/audio
                        HEADERS GuanoChunk.h)

# Whether the build runs under the sanitizers ("tests/SanitizerBuild.h").
add_library(noctivox_test_sanitizer_build INTERFACE)
noctivox_public_headers(noctivox_test_sanitizer_build FOLDER ${CMAKE_CURRENT_LIST_DIR}
                        HEADERS SanitizerBuild.h)

# A death-test child left without address space ("tests/AddressSpaceExhaustion.h").
add_library(noctivox_test_address_space INTERFACE)
noctivox_public_headers(noctivox_test_address_space FOLDER ${CMAKE_CURRENT_LIST_DIR}
                        HEADERS AddressSpaceExhaustion.h)

# WAV fixture writers ("AudioTestFiles.h").
add_library(noctivox_audio_test_files STATIC ${CMAKE_CURRENT_LIST_DIR}/audio/AudioTestFiles.cpp)
noctivox_public_headers(noctivox_audio_test_files FOLDER ${CMAKE_CURRENT_LIST_DIR}/audio BARE
                        HEADERS AudioTestFiles.h)
target_link_libraries(noctivox_audio_test_files
    PUBLIC PkgConfig::SNDFILE   # the tests write their WAV fixtures with libsndfile
    PUBLIC fmt::fmt             # fixture names
)

# Tiny trained models, training tables and temporary folders ("TestModels.h").
add_library(noctivox_test_models STATIC ${CMAKE_CURRENT_LIST_DIR}/identification/TestModels.cpp)
noctivox_public_headers(noctivox_test_models FOLDER ${CMAKE_CURRENT_LIST_DIR}/identification BARE
                        HEADERS TestModels.h)
target_link_libraries(noctivox_test_models
    PUBLIC noctivox_identification  # ClassifierModel, training
    PUBLIC noctivox_measurements    # parameter rows
    PUBLIC GTest::gtest             # the helpers assert
    PRIVATE noctivox_settings       # quiet diagnostic lines
)
