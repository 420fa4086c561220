# shellcheck shell=bash
# tools/build-models --rows: the steps that differ when the models learn from a reference
# library's labelled calls (`noctivox-cli label-rows`) instead of generated field passes.
# Sourced by tools/build-models, whose variables and functions it uses.

# The leaves, as one awk pattern: rows with other labels (a genus or group only) are left out of
# the hierarchy's call-by-call figures, where the finest label reached is always finer.
leaf_pattern="^($(IFS='|'; echo "${labels[*]}"))\$"

# A recording's place in a fixed order that does not follow its name's alphabet (so that the
# recordings of one night or site are spread over the sets): a hash of its name.
hash_program='
BEGIN { for (i = 0; i < 256; ++i) ord[sprintf("%c", i)] = i }
function hash(text,    h, i) {
    h = 5381
    for (i = 1; i <= length(text); ++i) h = (h * 33 + ord[substr(text, i, 1)]) % 2147483629
    return h
}
'

# Splits the rows by recording into $work/user-train.tsv, user-test.tsv and
# user-calibration.tsv, and lists each recording's set in $work/user-split.tsv. The recordings
# of each label (a recording's label: its most frequent one) are taken in hash order, and the
# k-th goes to training, testing, calibration, training, training for k = 0, 1, 2, 3, 4, then
# again: about 60/20/20, and a label with a single recording trains only.
split_user_rows() {
    LC_ALL=C awk -F'\t' -v OFS='\t' -v dir="$work" "$hash_program"'
        FNR == NR {
            if (FNR == 1) next
            if (!($2 in seen)) { seen[$2] = 1; order[++count] = $2 }
            if (++calls[$2, $1] == 1) labels_of[$2] = labels_of[$2] SUBSEP $1
            next
        }
        FNR == 1 {
            # Each recording under its label, in hash order (then by name).
            for (r = 1; r <= count; ++r) {
                name = order[r]
                n = split(substr(labels_of[name], 2), list, SUBSEP)
                best = list[1]
                for (k = 2; k <= n; ++k) if (calls[name, list[k]] > calls[name, best]) best = list[k]
                m = ++members[best]
                key[best, m] = sprintf("%010d", hash(name)) SUBSEP name
                for (j = m; j > 1 && key[best, j - 1] > key[best, j]; --j) {
                    t = key[best, j]; key[best, j] = key[best, j - 1]; key[best, j - 1] = t
                }
                if (!(best in label_seen)) { label_seen[best] = 1; label_order[++label_count] = best }
            }
            pattern[0] = "train"; pattern[1] = "test"; pattern[2] = "calibration"
            pattern[3] = "train"; pattern[4] = "train"
            print "Recording", "Label", "Set" > (dir "/user-split.tsv")
            for (l = 1; l <= label_count; ++l) {
                best = label_order[l]
                for (j = 1; j <= members[best]; ++j) {
                    split(key[best, j], parts, SUBSEP)
                    set_of[parts[2]] = pattern[(j - 1) % 5]
                    print parts[2], best, set_of[parts[2]] > (dir "/user-split.tsv")
                }
            }
            for (s = 0; s < 3; ++s) print > (dir "/user-" pattern[s] ".tsv")
            next
        }
        { print > (dir "/user-" set_of[$2] ".tsv") }
    ' "$user_rows" "$user_rows"
}

# Keeps the share $synthetic of the generated training passes of SET (by a hash of each pass)
# at the library's sensitivities, and adds them to $work/GENERATION-train.tsv.
mix_synthetic() {
    local set=$1 generation=$2
    if [ "$(head -n 1 "$work/$set.tsv")" != "$(head -n 1 "$user_rows")" ]; then
        echo "build-models: the generated rows of $set have other columns than $user_rows" >&2
        exit 1
    fi
    LC_ALL=C awk -F'\t' -v w="$synthetic" -v sensitivities="$sensitivities" "$hash_program"'
        BEGIN { n = split(sensitivities, list, " "); for (k = 1; k <= n; ++k) wanted[list[k]] = 1 }
        FNR > 1 && ($3 in wanted) && hash($4) % 1000 < w * 1000
    ' "$work/$set.tsv" >>"$work/$generation-train.tsv"
}

user_material() {
    echo "rows: $(($(wc -l <"$user_rows") - 1)) labelled calls from $user_rows"
    sensitivities=$(awk -F'\t' 'NR > 1 { print $3 }' "$user_rows" | sort -un | tr '\n' ' ')
    sensitivities=${sensitivities% }
    [ -n "$sensitivities" ] || { echo "build-models: $user_rows holds no calls" >&2; exit 1; }
    split_user_rows
    local generation
    for generation in classic modern; do
        cp "$work/user-train.tsv" "$work/$generation-train.tsv"
        cp "$work/user-test.tsv" "$work/$generation-test.tsv"
        cp "$work/user-calibration.tsv" "$work/$generation-calibration.tsv"
    done
    if [ -n "$synthetic" ]; then
        make_set classic-synthetic "$classic_situations" "$classic_train_seed"
        make_set modern-synthetic "$modern_situations" "$modern_train_seed"
        mix_synthetic classic-synthetic classic
        mix_synthetic modern-synthetic modern
    fi
    : >"$work/untrained.md"
}

# The number of calls of a table after its header, and of its distinct labels (first column).
calls_in() { echo $(($(wc -l <"$1") - 1)); }
classes_in() { tail -n +2 "$1" | cut -f1 | sort -u | wc -l; }

# True when MODEL's training rows hold at least two of its labels; otherwise notes why not and
# takes away a model file of that name left in the output folder by an earlier build.
user_trainable() {
    local model=$1 generation=$2
    local table="$work/$model.$generation-train.tsv"
    if [ "$(classes_in "$table")" -ge 2 ]; then
        return 0
    fi
    echo "$model: not trained ($(calls_in "$table") calls of $(classes_in "$table") of its labels)"
    echo "- \`$model\`: not trained, its training rows hold $(calls_in "$table") calls of" \
        "$(classes_in "$table") of its labels (it needs two)" >>"$work/untrained.md"
    rm -f "$out/$model.json"
    return 1
}

# True when MODEL was trained and its calibration rows can calibrate it (a dry run succeeds).
user_calibratable() {
    local model=$1 generation=$2
    local table="$work/$model.$generation-calibration.tsv"
    [ -f "$out/$model.json" ] || return 1
    if [ "$(calls_in "$table")" -gt 0 ] &&
        "$cli" calibrate --rows "$table" --label-column Class --model "$model" --models "$out" \
            --dry-run >/dev/null 2>"$work/$model.calibration.err"; then
        return 0
    fi
    echo "- \`$model\`: not calibrated ($(calls_in "$table") calibration calls)" \
        >>"$work/untrained.md"
    return 1
}

# The recommended thresholds from the calibration recordings, when there are any.
user_thresholds() {
    cp "$work/user-calibration.tsv" "$work/calibration.tsv"
    rm -f "$out/recommended-thresholds.ini"
    : >"$work/thresholds.md"
    if [ "$(calls_in "$work/calibration.tsv")" -eq 0 ] ||
        ! "$cli" thresholds --rows "$work/calibration.tsv" --label-column Leaf \
            --group-column Pass --models "$out" --precision "$precision" \
            --out "$out/recommended-thresholds.ini" >"$work/thresholds.md" \
            2>"$work/thresholds.err"; then
        echo "- no recommended thresholds: $(calls_in "$work/calibration.tsv") calibration" \
            "calls ($(cat "$work/thresholds.err" 2>/dev/null | head -n 1))" >>"$work/untrained.md"
        : >"$work/thresholds.md"
        rm -f "$out/recommended-thresholds.ini"
    fi
}

# The figures of the models on the test recordings, and the README.
user_report() {
    local evaluation="$work/evaluation.md" generation model models hierarchy title sensitivity
    : >"$evaluation"
    for generation in classic modern; do
        if [ "$generation" = classic ]; then
            models=("${classic_models[@]}") hierarchy=classic title="Classic"
        else
            models=("${modern_models[@]}") hierarchy=2024 title="2024"
        fi
        {
            echo "### $title models"
            echo
            for model in "${models[@]}"; do
                [ -f "$out/$model.json" ] || continue
                if [ "$(calls_in "$work/$model.$generation-test.tsv")" -eq 0 ]; then
                    echo "**$model**: no test calls"
                else
                    "$cli" evaluate --rows "$work/$model.$generation-test.tsv" \
                        --label-column Class --models "$out" --model "$model"
                fi
                echo
            done
        } >>"$evaluation"
        awk -F'\t' -v leaves="$leaf_pattern" 'NR == 1 || $1 ~ leaves' "$work/user-test.tsv" \
            >"$work/user-test-leaves.tsv"
        [ -f "$out/$(outputs_genus "$generation").json" ] || continue
        [ "$(calls_in "$work/user-test-leaves.tsv")" -gt 0 ] || continue
        for sensitivity in $sensitivities; do
            awk -F'\t' -v s="$sensitivity" 'NR == 1 || $3 == s' "$work/user-test-leaves.tsv" \
                >"$work/user-test.s$sensitivity.tsv"
            [ "$(calls_in "$work/user-test.s$sensitivity.tsv")" -gt 0 ] || continue
            {
                echo "#### $title hierarchy, call by call, at sensitivity $sensitivity"
                echo
                "$cli" evaluate --rows "$work/user-test.s$sensitivity.tsv" --label-column Leaf \
                    --models "$out" --hierarchy "$hierarchy"
                echo
            } >>"$evaluation"
        done
        : >"$work/no-settings.ini"
        local settings heading
        for settings in "$work/no-settings.ini" "$out/recommended-thresholds.ini"; do
            [ -f "$settings" ] || continue
            heading="with the recommended thresholds"
            [ "$settings" = "$work/no-settings.ini" ] && heading="without thresholds (all unset)"
            {
                echo "#### $title hierarchy, $heading"
                "$cli" --settings "$settings" evaluate --rows "$work/user-test-leaves.tsv" \
                    --label-column Leaf --group-column Pass --hierarchy "$hierarchy" \
                    --models "$out" | sed -n '/^\*\*Recordings\*\*/,$p'
                echo
            } >>"$evaluation"
        done
    done

    # Cross-validation on the whole library, folds by recording: each model trained again
    # without the recordings of one fold and tested on them.
    local crossvalidation="$work/cross-validation.md" folds cv_settings="$work/no-settings.ini"
    [ -f "$out/recommended-thresholds.ini" ] && cv_settings="$out/recommended-thresholds.ini"
    : >"$crossvalidation"
    cp "$user_rows" "$work/user-all.tsv"
    for generation in classic modern; do
        if [ "$generation" = classic ]; then models=("${classic_models[@]}"); else models=("${modern_models[@]}"); fi
        for model in "${models[@]}"; do
            [ -f "$out/$model.json" ] || continue
            model_table "$model" user-all
            folds=$(tail -n +2 "$work/$model.user-all.tsv" | cut -f3 | sort -u | wc -l)
            [ "$folds" -gt 5 ] && folds=5
            [ "$folds" -ge 2 ] || continue
            "$cli" --settings "$cv_settings" evaluate --rows "$work/$model.user-all.tsv" \
                --label-column Class --model "$model" --folds "$folds" --group-column Recording \
                --rounds "$rounds" --depth "$depth" --threads "$threads" \
                >>"$crossvalidation" 2>>"$work/cross-validation.err"
            echo >>"$crossvalidation"
        done
    done

    local calibration="$work/calibration.md"
    {
        cat <<EOF
# Models trained on a reference library

Trained by \`tools/build-models --rows\` on the labelled calls of
\`$(basename "$user_rows")\` ($(calls_in "$user_rows") calls of
$(tail -n +2 "$work/user-split.tsv" | wc -l) recordings, sensitivities ${sensitivities// /, })$(
            [ -n "$synthetic" ] && echo ", mixed with a share of $synthetic of the generator's training passes").
Check them on recordings they have not seen before trusting them in a survey; the figures
below are on the library's own test recordings, which came from the same sites and nights as
the training ones if the library did.

\`\`\`
tools/build-models $(printf '%q ' --rows "$(basename "$user_rows")" ${synthetic:+--with-synthetic "$synthetic"} --rounds "$rounds" --depth "$depth" --threads "$threads")
\`\`\`

## Recordings

Each recording with all its calls goes to one set: training, calibration (the probabilities'
temperature and the recommended thresholds) or test (the figures below).

| label | recordings | training | calibration | test |
|---|---:|---:|---:|---:|
EOF
        awk -F'\t' 'NR > 1 { n[$2]++; s[$2, $3]++; if (!($2 in seen)) { seen[$2] = 1; o[++c] = $2 } }
            END { for (i = 1; i <= c; ++i) { l = o[i]
                printf "| %s | %d | %d | %d | %d |\n", l, n[l], s[l, "train"], s[l, "calibration"], s[l, "test"] } }' \
            "$work/user-split.tsv"
        echo
        echo "| set | calls |"
        echo "|---|---:|"
        echo "| training (classic) | $(calls_in "$work/classic-train.tsv") |"
        echo "| training (2024) | $(calls_in "$work/modern-train.tsv") |"
        echo "| calibration | $(calls_in "$work/user-calibration.tsv") |"
        echo "| test | $(calls_in "$work/user-test.tsv") |"
        echo
        if [ -s "$work/untrained.md" ]; then
            echo "## Not made"
            echo
            cat "$work/untrained.md"
            echo
        fi
        if [ "$(wc -l <"$calibration")" -gt 2 ]; then
            echo "## Calibrated probabilities"
            echo
            cat "$calibration"
            echo
        fi
        if [ -s "$work/thresholds.md" ]; then
            echo "## Recommended thresholds"
            echo
            echo "\`recommended-thresholds.ini\` (for \`--settings\`), at a precision of $precision:"
            echo
            sed -n '/^|/p' "$work/thresholds.md"
            echo
        fi
        if [ -s "$crossvalidation" ]; then
            echo "## Cross-validation by recording"
            echo
            echo "Every model trained anew on all the library's recordings but those of one fold"
            echo "and tested on them, fold by fold (\`noctivox-cli evaluate --folds\`); no"
            echo "recording has calls on both sides. \"Unidentified\": below the call threshold"
            echo "of the label given, from \`$(basename "$cv_settings")\`$([ "$cv_settings" = "$work/no-settings.ini" ] && echo " (none: no thresholds were made)")."
            echo
            cat "$crossvalidation"
        fi
        echo "## Test recordings"
        echo
        echo "Rows are the true labels, columns the predicted ones."
        echo
        cat "$evaluation"
    } >"$readme"
    echo "Models in $out, figures in $readme ($(($(date +%s) - started)) s)"
}

outputs_genus() {
    if [ "$1" = classic ]; then echo GeneraWithBad; else echo GeneraWithBad2024; fi
}
