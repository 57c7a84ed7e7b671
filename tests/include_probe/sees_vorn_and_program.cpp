// A program's view: the library's headers and the shared program pieces.
#include <program/frame>
#include <program/mask_walk>
#include <program/messages>
#include <vorn/text>
