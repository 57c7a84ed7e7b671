// A program's view: the library's headers and the shared program pieces.
#include <program/chosen_files>
#include <program/cmdline>
#include <program/frame>
#include <program/mask_walk>
#include <program/messages>
#include <program/output>
#include <vorn/text>
