#pragma once
// Test and host controls of the etw stand-in (not part of Windows).
