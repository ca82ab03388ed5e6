// The batch script of `spallow farm slurm`: what each array task runs, and that no file name or
// option value can change it.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "base/errors.h"
#include "tests/png_fixture.h"
#include "tools/farm_command.h"

namespace spallow::cli {
namespace {

namespace fs = std::filesystem;

// Checks the batch script end to end: a test fills a FarmArgs, turns it into text with
// SlurmScript, and has bash run that text with SLURM_ARRAY_TASK_ID set by hand, so no scheduler is
// involved. SetUp makes a scratch folder holding a fake program, RunTask runs one array task there
// and reads back the words the program was given, and TearDown removes the folder. One test runs
// the real program instead and compares its files with a direct render. The rest look at the
// directive lines, at arguments that RunFarm must refuse and at ShellQuote, which also builds the
// commands here.
class FarmScript : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp overwrites the six X's in place, so the pattern has to be a writable string, and the
    // finished name is read back from it.
    std::string pattern = (fs::temp_directory_path() / "spallow-farm-XXXXXX").string();
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
    // Stands in for spallow: writes its arguments one per line, NUL-separated.
    fake_ = dir_ / "fake spallow";
    // The space in the program's name makes a script that left its path unquoted fail to start it.
    // The words land in argv beside the program, and a new run overwrites the file, so it holds
    // the latest task's words.
    std::ofstream(fake_) << "#!/bin/bash\nprintf '%s\\0' \"$@\" > \"$(dirname \"$0\")/argv\"\n";
    // The script starts the fake by its path, which needs the execute bit that a newly written
    // file lacks.
    fs::permissions(fake_, fs::perms::owner_all);
  }
  void TearDown() override { fs::remove_all(dir_); }

  // Runs the script as array task `task` would and returns the arguments spallow received.
  std::vector<std::string> RunTask(const std::string& script, int task) {
    const fs::path file = dir_ / "job.sh";
    std::ofstream(file) << script;
    // The shell starts in dir_, so a relative file that a stray command created would land there,
    // which is where FileNamesAndValuesCannotChangeWhatRuns looks for it.
    const std::string command = "cd " + ShellQuote(dir_.string()) +
                                " && SLURM_ARRAY_TASK_ID=" + std::to_string(task) + " bash " +
                                ShellQuote(file.string());
    // EXPECT rather than ASSERT, because gtest's fatal assertions need a function that returns
    // void. Callers check the size of the result before they index it.
    EXPECT_EQ(std::system(command.c_str()), 0) << script;
    std::ifstream in(dir_ / "argv", std::ios::binary);
    std::vector<std::string> argv;
    // Splitting at NUL keeps spaces and newlines inside a word. The NUL after the last word adds
    // no extra entry: two words, each ended by a NUL, give a vector of two.
    for (std::string word; std::getline(in, word, '\0');) argv.push_back(word);
    return argv;
  }

  FarmArgs Args(const std::string& in, const std::string& out) {
    FarmArgs args;
    args.in = in;
    args.out = out;
    args.frames = "1-24";
    args.chunk = 5;
    return args;
  }

  fs::path dir_, fake_;
};

TEST_F(FarmScript, EachTaskRendersItsOwnChunk) {
  FarmArgs args = Args("/shots/in_%04d.png", "/shots/out_%04d.png");
  args.effect.amount = "40";
  args.effect.noise = "uniform-animation";
  const std::string script = SlurmScript(args, fake_.string());
  // 24 frames in chunks of 5 round up to 5 tasks, and the array range counts from 0 with both ends
  // included.
  EXPECT_NE(script.find("#SBATCH --array=0-4\n"), std::string::npos) << script;
  struct Case {
    int task;
    const char* frames;
  };
  // Task t starts at frame 1 + 5t: task 3 at 16, and task 4 at 21, where a full chunk would end at
  // 25 but is cut to the last frame, 24.
  for (const Case c : {Case{0, "1-5"}, Case{3, "16-20"}, Case{4, "21-24"}}) {
    const std::vector<std::string> argv = RunTask(script, c.task);
    ASSERT_GE(argv.size(), 5u);
    EXPECT_EQ(argv[0], "render");
    EXPECT_EQ(argv[1], "/shots/in_%04d.png");
    EXPECT_EQ(argv[2], "/shots/out_%04d.png");
    EXPECT_EQ(argv[3], "--frames");
    EXPECT_EQ(argv[4], c.frames);
    // Printing the vector puts each word in double quotes with a comma between, so finding a pair
    // proves that the value directly follows its option, wherever the pair stands.
    const std::string all = ::testing::PrintToString(argv);
    EXPECT_NE(all.find("\"--skip-existing\""), std::string::npos) << all;
    EXPECT_NE(all.find("\"--amount\", \"40\""), std::string::npos) << all;
    EXPECT_NE(all.find("\"--noise\", \"uniform-animation\""), std::string::npos) << all;
  }
}

// The script's shell arithmetic is 64-bit like ours: no chunk or frame number may overflow it.
TEST_F(FarmScript, LargestChunkAndFramesStayInRange) {
  FarmArgs args = Args("a_%d.png", "b_%d.png");
  struct Case {
    const char* frames;
    int64_t chunk;
    int task;
    const char* taskFrames;
  };
  // In the first row, start plus chunk, 5 + INT64_MAX, is past the 64-bit range although the task
  // ends at 9. In the second, eight frames in chunks of 3 give tasks of 3, 3 and 2; a full third
  // chunk would end one past INT64_MAX. The third row combines both extremes.
  const Case kCases[] = {
      {"5-9", INT64_MAX, 0, "5-9"},
      {"9223372036854775800-9223372036854775807", 3, 2, "9223372036854775806-9223372036854775807"},
      {"9223372036854775800-9223372036854775807", INT64_MAX, 0,
       "9223372036854775800-9223372036854775807"},
  };
  for (const Case& c : kCases) {
    args.frames = c.frames;
    args.chunk = c.chunk;
    const std::vector<std::string> argv = RunTask(SlurmScript(args, fake_.string()), c.task);
    ASSERT_GE(argv.size(), 5u) << c.frames;
    EXPECT_EQ(argv[4], c.taskFrames) << c.frames << " chunk " << c.chunk;
  }
}

// A list as render takes it: each task its own consecutive positions of the list, as a list.
TEST_F(FarmScript, ListsSplitIntoChunksOfTheirPositions) {
  FarmArgs args = Args("a_%d.png", "b_%d.png");
  // Nine frames: 1, 5, 9, 20, 22, 24, 26, 28 and 30. Chunks count positions in this list, not
  // frame numbers, so three tasks take three frames each.
  args.frames = "1,5,9,20-30x2";
  args.chunk = 3;
  const std::string script = SlurmScript(args, fake_.string());
  EXPECT_NE(script.find("#SBATCH --array=0-2\n"), std::string::npos) << script;
  // A chunk with an even step comes back as a range, even when it was typed as separate items:
  // 1,5,9 becomes 1-9x4.
  const char* const kTaskFrames[] = {"1-9x4", "20-24x2", "26-30x2"};
  for (int task = 0; task < 3; ++task) {
    const std::vector<std::string> argv = RunTask(script, task);
    ASSERT_GE(argv.size(), 5u);
    EXPECT_EQ(argv[4], kTaskFrames[task]) << "task " << task;
  }
}

// Threads and the output options reach every task from their declarations, and the task's
// frame jobs fill the cores it asks for.
TEST_F(FarmScript, SharedOptionsReachEveryTask) {
  FarmArgs args = Args("a_%d.png", "b_%d.png");
  // 8 cores divided by 2 threads a frame give the --jobs 4 expected below.
  args.cpusPerTask = 8;
  args.shared.threads = 2;
  args.shared.maxPixels = 5000;
  // Not given, --png-compression would name the level where a task keeps the input's own.
  const std::string bare = ::testing::PrintToString(RunTask(SlurmScript(args, fake_.string()), 0));
  for (const char* option : {"--png-compression", "--compression", "--alpha"}) {
    EXPECT_EQ(bare.find(option), std::string::npos) << option << " in " << bare;
  }
  // The level goes together with its flag, because a number by itself does not show whether it was
  // asked for.
  args.shared.pngCompression = 6;
  args.shared.pngCompressionGiven = true;
  args.shared.compression = "zip:4";
  args.shared.alpha = "associated";
  const std::string all = ::testing::PrintToString(RunTask(SlurmScript(args, fake_.string()), 0));
  for (const char* pair : {"\"--jobs\", \"4\"", "\"--threads\", \"2\"",
                           "\"--png-compression\", \"6\"", "\"--max-pixels\", \"5000\"",
                           "\"--compression\", \"zip:4\"", "\"--alpha\", \"associated\""}) {
    EXPECT_NE(all.find(pair), std::string::npos) << pair << " in " << all;
  }
}

// A still IN with a patterned OUT, as render takes them: each task's command line, run with the
// program itself, renders its frames of the still, read once, as one render of the whole list
// does, keys, compression and alpha convention included.
TEST_F(FarmScript, StillAsEveryFrameThroughTheTasks) {
  ASSERT_TRUE(testing::WritePng(dir_ / "logo.png", testing::Pattern(40, 24)));
  // The tasks write into a folder of their own, so that the direct render can use the same file
  // names in dir_ without overwriting them.
  fs::create_directories(dir_ / "out");
  // Options and values alternate, so the odd positions hold the values. The farm arguments copy
  // them from here and the direct command line appends the same list, which keeps the settings of
  // both renders equal.
  const std::vector<std::string> options = {
      "--amount",  "0@1,50@7",      "--noise", "squared-animation", "--phase",
      "0@1,360@7", "--compression", "zip:6",   "--alpha",           "associated"};
  FarmArgs args = Args((dir_ / "logo.png").string(), (dir_ / "out" / "noisy_%04d.png").string());
  args.frames = "1-7";
  // The tasks get frames 1-3, 4-6 and 7, while the keys run from 1 to 7. A task that counted
  // frames from the start of its own chunk would therefore differ from the direct render.
  args.chunk = 3;
  args.effect.amount = options[1];
  args.effect.noise = options[3];
  args.effect.angle = options[5];
  args.shared.compression = options[7];
  args.shared.alpha = options[9];
  const std::string script = SlurmScript(args, SPALLOW_CLI_PATH);
  const fs::path file = dir_ / "job.sh";
  std::ofstream(file) << script;
  for (int task = 0; task < 3; ++task) {
    const std::string command =
        "SLURM_ARRAY_TASK_ID=" + std::to_string(task) + " bash " + ShellQuote(file.string());
    ASSERT_EQ(std::system(command.c_str()), 0) << "task " << task << "\n" << script;
  }
  std::string direct = ShellQuote(SPALLOW_CLI_PATH) + " render " + ShellQuote(args.in) + " " +
                       ShellQuote((dir_ / "noisy_%04d.png").string()) + " --frames 1-7 --quiet";
  for (const std::string& word : options) direct += " " + ShellQuote(word);
  ASSERT_EQ(std::system(direct.c_str()), 0) << direct;
  size_t frames = 0;
  // The walk goes over the farm's files and pairs each with the direct one by name. A missing
  // direct file reads as empty and so shows up as a difference.
  for (const auto& entry : fs::directory_iterator(dir_ / "out")) {
    const std::string name = entry.path().filename().string();
    std::ifstream farm(entry.path(), std::ios::binary), one(dir_ / name, std::ios::binary);
    std::stringstream farmBytes, oneBytes;
    farmBytes << farm.rdbuf();
    oneBytes << one.rdbuf();
    // Comparing inside EXPECT_TRUE keeps a failure from printing two whole image files.
    EXPECT_TRUE(farmBytes.str() == oneBytes.str()) << name << " differs from the direct render";
    ++frames;
  }
  // The loop alone would pass on an empty folder; the count proves that the three tasks together
  // wrote the seven frames.
  EXPECT_EQ(frames, 7u);
}

TEST_F(FarmScript, SbatchOptionsBecomeDirectives) {
  FarmArgs args = Args("a_%d.png", "b_%d.png");
  // 10-30 is 21 frames, three full chunks of 7, hence 0-2; the %2 after it is maxRunning, Slurm's
  // cap on tasks running at once. In the log name, %A and %a must come through untouched, as Slurm
  // fills in the array's job number and the task index.
  args.frames = "10-30";
  args.chunk = 7;
  args.maxRunning = 2;
  args.partition = "render";
  args.account = "shots";
  args.time = "1-12:00";
  args.memory = "4G";
  args.log = "logs/%A_%a.txt";
  const std::string script = SlurmScript(args, "spallow");
  for (const char* line :
       {"#SBATCH --array=0-2%2\n", "#SBATCH --partition=render\n", "#SBATCH --account=shots\n",
        "#SBATCH --time=1-12:00\n", "#SBATCH --mem=4G\n", "#SBATCH --output=logs/%A_%a.txt\n"}) {
    EXPECT_NE(script.find(line), std::string::npos) << line << script;
  }
}

// Names with quotes, spaces, $(...), backquotes and newlines reach spallow exactly as given.
TEST_F(FarmScript, FileNamesAndValuesCannotChangeWhatRuns) {
  // The single quote would end a quoted word early, and after it stand two command substitutions
  // and a newline that would begin a new command. The second name mixes a double quote, a
  // backslash, a variable and a pair of single quotes.
  const std::string in = "/s/it's $(touch pwned) `touch pwned2`\n;rm -rf x_%04d.png";
  const std::string out = "/s/o\"ut\\ $HOME '' _####.png";
  FarmArgs args = Args(in, out);
  // The value closes a quote, gives a command and opens another quote, so the line would still
  // parse if the value were pasted between quotes as it is.
  args.effect.amount = "1'; touch pwned3; echo '";
  const std::vector<std::string> argv = RunTask(SlurmScript(args, fake_.string()), 1);
  ASSERT_GE(argv.size(), 3u);
  // The names are compared as words, since the printed form used below shows newlines and double
  // quotes escaped.
  EXPECT_EQ(argv[1], in);
  EXPECT_EQ(argv[2], out);
  const std::string all = ::testing::PrintToString(argv);
  EXPECT_NE(all.find("1'; touch pwned3; echo '"), std::string::npos) << all;
  for (const char* name : {"pwned", "pwned2", "pwned3"}) {
    EXPECT_FALSE(fs::exists(dir_ / name)) << name;
  }
}

TEST_F(FarmScript, RefusesWhatCannotBeSubmitted) {
  struct Case {
    const char* what;
    void (*change)(FarmArgs&);
  };
  // In "1-5,3" frame 3 is already part of 1-5, and out_0003.png is what out_%04d.png gives for
  // frame 3 of 1-24. The lambdas capture nothing, which is what lets them be plain function
  // pointers.
  const Case kCases[] = {
      {"a partition that would add a directive",
       [](FarmArgs& a) { a.partition = "main\n#SBATCH --wrap=id"; }},
      {"a partition that is an option", [](FarmArgs& a) { a.partition = "-p"; }},
      {"a job name with a space", [](FarmArgs& a) { a.jobName = "my job"; }},
      {"frames listed twice", [](FarmArgs& a) { a.frames = "1-5,3"; }},
      {"an account that would add a directive", [](FarmArgs& a) { a.account = "x #SBATCH"; }},
      {"a time of hours by name", [](FarmArgs& a) { a.time = "2h"; }},
      {"a time of four parts", [](FarmArgs& a) { a.time = "1:2:3:4"; }},
      {"memory with two units", [](FarmArgs& a) { a.memory = "4GB"; }},
      {"a log that is an option", [](FarmArgs& a) { a.log = "-x"; }},
      {"a log with a quote", [](FarmArgs& a) { a.log = "log'%a"; }},
      {"more cores than --jobs takes", [](FarmArgs& a) { a.cpusPerTask = 5000; }},
      {"a zlib level of 99", [](FarmArgs& a) { a.shared.pngCompression = 99; }},
      {"no pixels", [](FarmArgs& a) { a.shared.maxPixels = 0; }},
      {"OUT that is IN", [](FarmArgs& a) { a.out = a.in; }},
      {"a chunk of none", [](FarmArgs& a) { a.chunk = 0; }},
      {"a negative throttle", [](FarmArgs& a) { a.maxRunning = -1; }},
      {"an output without a pattern", [](FarmArgs& a) { a.out = "out.png"; }},
      {"a still that is one of the outputs", [](FarmArgs& a) { a.in = "out_0003.png"; }},
      {"standard input, which no node can read", [](FarmArgs& a) { a.in = "-"; }},
      {"a compression a PNG does not take", [](FarmArgs& a) { a.shared.compression = "piz"; }},
      {"an alpha convention that is none", [](FarmArgs& a) { a.shared.alpha = "premultiplied"; }},
      {"an amount that is no number", [](FarmArgs& a) { a.effect.amount = "lots"; }},
  };
  for (const Case& c : kCases) {
    // Fresh arguments for each row, so that one row's bad value cannot be what makes the next one
    // throw.
    FarmArgs args = Args("in_%04d.png", "out_%04d.png");
    args.dryRun = true;
    c.change(args);
    EXPECT_THROW(RunFarm(args), UsageError) << c.what;
  }
}

// Single quotes switch off expansion in the shell, so a single quote is the one character that
// needs work: it closes the quoted part, adds an escaped quote and opens a new part, as in the row
// for it's.
TEST(ShellQuote, QuotesEveryWord) {
  struct Case {
    const char* word;
    const char* quoted;
  };
  for (const Case c : {Case{"", "''"}, Case{"plain", "'plain'"}, Case{"it's", "'it'\\''s'"},
                       Case{"$x `y`", "'$x `y`'"}}) {
    EXPECT_EQ(ShellQuote(c.word), c.quoted);
  }
}

}  // namespace
}  // namespace spallow::cli
